#include "foundation/reactor/asio_reactor.h"

#include <iterator>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/base/system_time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/asio_alarm.h"

namespace quorvel {
namespace {

const Logger logger("asioreactor");
const Duration kTickInterval = Duration::milliseconds(20);

// A posted or delayed item. It runs its function under the reactor lock if the
// owner still lives, and destroys the function, with all it holds, under the lock
// too, so released objects die on the loop thread like everything else.
struct GuardedWork {
    std::recursive_mutex* mutex;
    AsyncStub owner;
    mutable std::function<void()> function;

    void operator()() const {
        std::lock_guard lock(*mutex);
        const std::function<void()> local = std::move(function);
        if (owner.canCall()) {
            local();
        }
    }
};

// The handler that runs the posted work queued so far; asio takes its operation
// block from the reactor's recycled memory.
struct DrainPosted {
    using allocator_type = HandlerAllocator<void>;

    std::function<void()> drain;
    HandlerMemory* memory;

    void operator()() const { drain(); }
    allocator_type get_allocator() const noexcept { return allocator_type(*memory); }
};

}  // namespace

AsioReactor::AsioReactor() : AsioReactor(std::make_shared<SystemTimeProvider>()) {}

AsioReactor::AsioReactor(std::shared_ptr<TimeProvider> timeProvider)
    : ioContext_(1),
      workGuard_(boost::asio::make_work_guard(ioContext_)),
      tickTimer_(ioContext_),
      tickIntervalMs_(kTickInterval.totalMilliseconds()),
      timeProvider_(std::move(timeProvider)),
      tickHandler_(makeDelegate<&AsioReactor::onTick>(this)) {}

// Everything still queued goes while the reactor's own members live: destroying it
// may release objects whose destructors post, lock or cancel timers here.
AsioReactor::~AsioReactor() {
    tickTimer_.cancel();
    releaseQueuedWork();
}

void AsioReactor::post(const AsyncHandle& owner, std::function<void()> function) {
    std::lock_guard lock(postedMutex_);
    if (postingEnded_) {
        return;
    }
    postedWork_.push_back(PostedWork{owner.getStub(), std::move(function)});
    if (!drainQueued_) {
        drainQueued_ = true;
        boost::asio::post(ioContext_, DrainPosted{[this] { drainPosted(); }, &handlerMemory_});
    }
}

// Runs the work queued when it starts, in order; work posted meanwhile waits for the
// next drain, so a function that keeps posting cannot hold the loop. The batch goes
// through a vector of the reactor's own whose emptied storage the next swap hands
// back to posting, so steady posting allocates nothing. When a function throws,
// the rest of the batch goes back in front of the queue before the exception
// reaches run(), which logs it and turns the loop again.
void AsioReactor::drainPosted() {
    {
        std::lock_guard lock(postedMutex_);
        runningWork_.swap(postedWork_);
        drainQueued_ = false;
    }
    for (size_t next = 0; next < runningWork_.size();) {
        PostedWork& work = runningWork_[next++];
        try {
            runPosted(work);
        } catch (...) {
            requeueRunning(next);
            throw;
        }
    }
    runningWork_.clear();
    if (runningWork_.capacity() > kMaxKeptBatch) {
        runningWork_.shrink_to_fit();
    }
}

// Called, or only destroyed, under the reactor lock, so released objects die on the
// loop thread like everything else.
void AsioReactor::runPosted(PostedWork& work) {
    std::lock_guard lock(mutex_);
    const std::function<void()> local = std::move(work.function);
    const AsyncStub owner = std::move(work.owner);
    if (owner.canCall()) {
        local();
    }
}

// The entries of the batch from `next` on have not run yet.
void AsioReactor::requeueRunning(size_t next) {
    std::lock_guard lock(postedMutex_);
    if (postingEnded_) {
        return;
    }
    runningWork_.erase(runningWork_.begin(), runningWork_.begin() + static_cast<ptrdiff_t>(next));
    if (runningWork_.empty()) {
        return;
    }
    std::move(postedWork_.begin(), postedWork_.end(), std::back_inserter(runningWork_));
    postedWork_.clear();
    runningWork_.swap(postedWork_);
    if (!drainQueued_) {
        drainQueued_ = true;
        boost::asio::post(ioContext_, DrainPosted{[this] { drainPosted(); }, &handlerMemory_});
    }
}

void AsioReactor::postDelayed(const AsyncHandle& owner, const Duration& delay,
                              const std::function<void()>& function) {
    uint64_t id = 0;
    {
        std::lock_guard lock(delayedMutex_);
        if (loopEnded_) {
            return;
        }
        id = nextDelayedId_++;
        delayedWork_.emplace(id, GuardedWork{&mutex_, owner.getStub(), function});
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ioContext_);
    timer->expires_after(toAsioDelay(delay));
    waitStarted();
    timer->async_wait([this, timer, id](const boost::system::error_code& waitError) {
        waitEnded();
        runDelayed(id, !waitError);
    });
}

// The work leaves the table before it runs, so the function may post more delayed
// work; it is called, or only destroyed, under the reactor lock.
void AsioReactor::runDelayed(uint64_t id, bool expired) {
    std::function<void()> work;
    {
        std::lock_guard lock(delayedMutex_);
        auto found = delayedWork_.find(id);
        if (found == delayedWork_.end()) {
            return;
        }
        work = std::move(found->second);
        delayedWork_.erase(found);
    }
    std::lock_guard lock(mutex_);
    if (expired) {
        work();
    }
    work = nullptr;
}

void AsioReactor::releaseQueuedWork() {
    std::unordered_map<uint64_t, std::function<void()>> delayed;
    {
        std::lock_guard lock(delayedMutex_);
        loopEnded_ = true;
        delayed.swap(delayedWork_);
    }
    std::vector<PostedWork> posted;
    {
        std::lock_guard lock(postedMutex_);
        postingEnded_ = true;
        posted.swap(postedWork_);
    }
    std::lock_guard lock(mutex_);
    delayed.clear();
    posted.clear();
    runningWork_.clear();
    ioContext_.end();
}

void AsioReactor::addTickListener(const AsyncHandle& owner, const Delegate<void()>& listener) {
    std::lock_guard lock(mutex_);
    tickListeners_.push_back({listener, owner.getStub()});
    if (!tickRunning_) {
        scheduleTick();
    }
}

std::unique_ptr<ReactorAlarm> AsioReactor::createAlarm(const std::function<void()>& function) {
    return std::make_unique<AsioAlarm>(*this, function);
}

void AsioReactor::setCallback(std::function<void()> callback) {
    callback_ = std::move(callback);
}

std::shared_ptr<TimeProvider> AsioReactor::timeProvider() {
    return timeProvider_;
}

void AsioReactor::lock() {
    mutex_.lock();
}

void AsioReactor::unlock() {
    mutex_.unlock();
}

bool AsioReactor::run() {
    for (;;) {
        try {
            ioContext_.run();  // throws boost::system::system_error on its own failure
            releaseQueuedWork();
            return true;
        } catch (const std::exception& e) {
            logf(logger, log::Error, "Unhandled exception thrown by scheduled task: %s", e.what());
        }
    }
}

void AsioReactor::stop() {
    ioContext_.stop();
}

void AsioReactor::setTickInterval(Duration interval) {
    std::lock_guard lock(mutex_);
    tickIntervalMs_ = interval.totalMilliseconds();
}

void AsioReactor::scheduleTick() {
    tickTimer_.expires_after(toAsioDelay(Duration::milliseconds(tickIntervalMs_)));
    tickTimer_.async_wait(tickHandler_);
    tickRunning_ = true;
}

void AsioReactor::onTick(const boost::system::error_code& error) {
    std::lock_guard lock(mutex_);
    if (error) {
        if (logger.isEnabled(log::Error)) {
            std::ostringstream code;
            code << error;
            logf(logger, log::Error, "Tick timer has error %s, not resuming", code.str());
        }
        tickRunning_ = false;
        return;
    }
    std::erase_if(tickListeners_, [](const TickListener& l) { return !l.owner.canCall(); });
    callTickListeners();
    if (tickListeners_.empty()) {
        tickRunning_ = false;
    } else {
        scheduleTick();
    }
}

// Listeners added by a listener are first called on the next tick; an owner that
// an earlier listener destroyed is skipped; a listener that throws is logged and
// the others still run, so one faulty component cannot stop everyone's tick.
void AsioReactor::callTickListeners() {
    const size_t count = tickListeners_.size();
    for (size_t i = 0; i < count; ++i) {
        const TickListener entry = tickListeners_[i];
        if (!entry.owner.canCall()) {
            continue;
        }
        try {
            entry.listener();
        } catch (const std::exception& e) {
            logf(logger, log::Error, "Unhandled exception thrown by tick listener: %s", e.what());
        }
    }
}

}  // namespace quorvel
