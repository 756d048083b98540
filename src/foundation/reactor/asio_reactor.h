#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/reactor/handler_memory.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// An io_context that can let go of what is queued on it (handlers and the pending
// operations of sockets and timers, destroyed without being called) before it is
// itself destroyed, as its destructor would.
class EndableIoContext : public boost::asio::io_context {
public:
    using boost::asio::io_context::io_context;
    void end() { shutdown(); }
};

// The reactor over one boost.asio io_context. run() is called by the host on the
// thread that becomes the loop thread; stop() may come from any thread.
class AsioReactor : public Reactor {
public:
    AsioReactor();
    explicit AsioReactor(std::shared_ptr<TimeProvider> timeProvider);
    // Queued work, the pending completions and the tick are destroyed without being
    // called.
    ~AsioReactor() override;

    void postDelayed(const AsyncHandle& owner, const Duration& delay,
                     const std::function<void()>& function) override;
    void post(const AsyncHandle& owner, std::function<void()> function) override;
    void addTickListener(const AsyncHandle& owner, const Delegate<void()>& listener) override;
    std::unique_ptr<ReactorAlarm> createAlarm(const std::function<void()>& function) override;
    void setCallback(std::function<void()> callback) override;
    std::shared_ptr<TimeProvider> timeProvider() override;
    void lock() override;
    void unlock() override;

    // Runs the loop until stop(); returns true. A task that throws is logged and the
    // loop goes on. After stop() a later run() returns at once.
    //
    // Once run() has returned the loop has ended for good: posted and delayed work
    // still waiting is released without being called, and work posted later is
    // released at once; so are the completions of sockets and timers the io_context
    // still holds (a socket closed just before the stop leaves its aborted reads
    // there). Nothing a waiting function holds (a socket, a stream, and through
    // them this reactor and its context) is kept for a loop that never turns again.
    bool run();
    void stop();
    // Period of the ticks scheduled from now on (whole milliseconds).
    void setTickInterval(Duration interval);

    // For the socket layer: completions on this context must take the reactor lock.
    boost::asio::io_context& ioContext() { return ioContext_; }
    // Timer waits queued and not yet completed (delayed work and alarms): what a
    // flood of delayed work or re-armed timers leaves behind. Any thread.
    size_t pendingWaits() const { return pendingWaits_.load(std::memory_order_relaxed); }

private:
    friend class AsioAlarm;

    struct TickListener {
        Delegate<void()> listener;
        AsyncStub owner;
    };

    void scheduleTick();
    void onTick(const boost::system::error_code& error);
    void callTickListeners();
    void runDelayed(uint64_t id, bool expired);
    void releaseQueuedWork();
    void drainPosted();
    struct PostedWork {
        AsyncStub owner;
        std::function<void()> function;
    };
    void runPosted(PostedWork& work);
    void requeueRunning(size_t next);
    void waitStarted() { pendingWaits_.fetch_add(1, std::memory_order_relaxed); }
    void waitEnded() { pendingWaits_.fetch_sub(1, std::memory_order_relaxed); }

    // Declared before the io_context: work still queued when it is destroyed gives
    // its blocks back here.
    HandlerMemory handlerMemory_;
    EndableIoContext ioContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
    boost::asio::steady_timer tickTimer_;
    int64_t tickIntervalMs_;
    std::shared_ptr<TimeProvider> timeProvider_;
    std::vector<TickListener> tickListeners_;
    Delegate<void(const boost::system::error_code&)> tickHandler_;
    std::function<void()> callback_;
    bool tickRunning_ = false;
    std::atomic<size_t> pendingWaits_{0};
    std::recursive_mutex mutex_;
    // Delayed work by id until its timer fires. Its own mutex, never held while
    // taking the reactor lock, so posting delayed work never waits on the loop.
    std::mutex delayedMutex_;
    std::unordered_map<uint64_t, std::function<void()>> delayedWork_;
    uint64_t nextDelayedId_ = 0;
    bool loopEnded_ = false;
    // Posted work in order, run in batches by one drain handler on the io_context,
    // so that the reactor, not the io_context, holds it and can let it go when the
    // loop ends. Its own mutex, never held while taking the reactor lock.
    std::mutex postedMutex_;
    std::vector<PostedWork> postedWork_;
    // The batch being run; touched by the loop thread only, but swapped with the
    // queue under its mutex. The two vectors trade their storage at every drain, so
    // steady posting reuses it; a batch past this many entries gives its storage
    // back once run, so one burst does not keep its peak.
    static constexpr size_t kMaxKeptBatch = 1024;
    std::vector<PostedWork> runningWork_;
    bool drainQueued_ = false;
    bool postingEnded_ = false;
};

}  // namespace quorvel
