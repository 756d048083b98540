/*
 * Routes log messages through a tree of channels named by dotted paths. A Logger stamps a message
 * with the time and its channel and hands it to its LoggerImpl, which may fold repeats, calls its
 * own writers and passes the message on to its parent, up to the root. The registry creates the
 * channels and keeps an effective level in each, recomputed when a level changes, so that reading
 * it needs no walk up the tree. The free functions at the end set up the registry, the root's
 * writers and the time source.
 */
#include "foundation/log/logger.h"

#include <map>

#include "foundation/base/system_time_provider.h"

namespace quorvel {

// The process's channel tree. Lookups and level changes take its mutex (they are
// rare: logger construction and the host's set-up calls); logging never does.
class LogRegistry {
public:
    static LogRegistry& instance() {
        static LogRegistry registry;
        return registry;
    }

    // Needs no lock, because the root's impl is set in the constructor and not replaced
    // afterwards.
    std::shared_ptr<LoggerImpl> root() const { return root_.impl; }

    std::shared_ptr<LoggerImpl> lookup(const std::string& name) {
        std::lock_guard lock(mutex_);
        Node* node = &root_;
        size_t start = 0;
        // Follows the name piece by piece, creating what is absent: "a.b" goes from the root to
        // "a" to "b". An empty name gives the root, and an empty piece ends the walk, so "a..b"
        // and "a." both give "a".
        while (start < name.size()) {
            const size_t dot = name.find('.', start);
            const size_t end = dot == std::string::npos ? name.size() : dot;
            if (end == start) {
                break;
            }
            node = &child(*node, name.substr(start, end - start));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        return node->impl;
    }

    void setLevel(const std::shared_ptr<LoggerImpl>& impl, int level) {
        std::lock_guard lock(mutex_);
        impl->level_.store(level, std::memory_order_relaxed);
        // Starts at the root because the new level also reaches descendants without one of their
        // own. A level of 0 means inherit: if "a" is set to 3 and "a.b" to 0, both end up at 3.
        refresh(root_, 0);
    }

    void resetLevels() {
        std::lock_guard lock(mutex_);
        // Clears the root's level along with the others, so the default must be stored after it
        // and before the refresh.
        reset(root_);
        root_.impl->level_.store(log::kRootDefaultLevel, std::memory_order_relaxed);
        refresh(root_, 0);
    }

private:
    struct Node {
        std::shared_ptr<LoggerImpl> impl;
        std::map<std::string, std::unique_ptr<Node>> children;
    };

    LogRegistry() {
        root_.impl = std::make_shared<LoggerImpl>(nullptr);
        root_.impl->level_.store(log::kRootDefaultLevel, std::memory_order_relaxed);
        root_.impl->effective_.store(log::kRootDefaultLevel, std::memory_order_relaxed);
    }

    // Call with mutex_ held.
    Node& child(Node& parent, const std::string& piece) {
        auto& slot = parent.children[piece];
        if (!slot) {
            slot = std::make_unique<Node>();
            slot->impl = std::make_shared<LoggerImpl>(parent.impl);
            // refresh runs only on level changes, so a new channel takes its parent's effective
            // level here.
            slot->impl->effective_.store(parent.impl->effectiveLevel(), std::memory_order_relaxed);
        }
        return *slot;
    }

    static void refresh(Node& node, int inherited) {
        const int own = node.impl->level();
        const int effective = own != 0 ? own : inherited;
        node.impl->effective_.store(effective, std::memory_order_relaxed);
        for (auto& [name, child] : node.children) {
            refresh(*child, effective);
        }
    }

    static void reset(Node& node) {
        node.impl->level_.store(0, std::memory_order_relaxed);
        for (auto& [name, child] : node.children) {
            reset(*child);
        }
    }

    std::mutex mutex_;
    Node root_;
};

// The shared parent pointer keeps the ancestors alive, and the writer list starts empty rather
// than null, so dispatch can use it unchecked.
LoggerImpl::LoggerImpl(std::shared_ptr<LoggerImpl> parent)
    : parent_(std::move(parent)), writers_(std::make_shared<const WriterList>()) {}

void LoggerImpl::log(const Time& time, const std::string& channel, int level, int id,
                     const std::string& text) {
    // The level is not tested on this path; a message that gets here is delivered unless it is
    // folded.
    if (foldRepeats_.load(std::memory_order_relaxed) != 0) {
        uint64_t summaryCount = 0;
        Time summaryTime;
        const bool swallowed = fold(time, text, summaryCount, summaryTime);
        // The summary goes out before the message that ended the run, which keeps the output in
        // order. A swallowed message reaches neither the writers nor the parent.
        if (summaryCount > 0) {
            dispatchSummary(summaryCount, summaryTime);
        }
        if (swallowed) {
            return;
        }
    }
    dispatch(time, channel, level, id, text);
}

// Decides under the mutex whether `text` repeats the last line; the summary, when
// one is due, is dispatched by the caller after the mutex is released.
bool LoggerImpl::fold(const Time& time, const std::string& text, uint64_t& summaryCount,
                      Time& summaryTime) {
    constexpr Duration kSummaryEvery = Duration::seconds(5);
    std::lock_guard lock(foldMutex_);
    if (text == lastText_) {
        ++repeatCount_;
        // The same text at 0, 1, 2 and 6 seconds is delivered once; the arrival at 6 yields a
        // summary of 3 repeats stamped 0, and counting restarts from 6. No timer is involved: a
        // pending count waits for the next message.
        if (lastTime_ + kSummaryEvery < time) {
            summaryCount = repeatCount_;
            summaryTime = lastTime_;
            lastTime_ = time;
            repeatCount_ = 0;
        }
        return true;
    }
    if (repeatCount_ > 0) {
        summaryCount = repeatCount_;
        summaryTime = lastTime_;
    }
    lastText_ = text;
    lastTime_ = time;
    repeatCount_ = 0;
    return false;
}

void LoggerImpl::dispatchSummary(uint64_t count, const Time& time) {
    static const std::string kNoChannel;
    // Uses dispatch rather than log, so the summary does not become this channel's last text and
    // break up the run.
    dispatch(time, kNoChannel, log::Info, 0,
             "Previous message repeated " + std::to_string(count) + " times.");
}

void LoggerImpl::dispatch(const Time& time, const std::string& channel, int level, int id,
                          const std::string& text) {
    std::shared_ptr<const WriterList> writers;
    {
        std::lock_guard lock(writersMutex_);
        // Only the pointer is copied under the lock. The list it points to is not changed
        // afterwards, so writers run unlocked and may log or add writers themselves.
        writers = writers_;
    }
    for (const auto& writer : *writers) {
        try {
            writer->write(time, channel, level, id, text);
        } catch (const std::exception&) {
            // A failing writer must not silence the others or the parent.
        }
    }
    if (parent_) {
        // Goes through the parent's log, so the parent applies its own folding; the channel name
        // stays that of the origin.
        parent_->log(time, channel, level, id, text);
    }
}

void LoggerImpl::addWriter(std::shared_ptr<LogWriter> writer) {
    std::lock_guard lock(writersMutex_);
    // Extends a copy and swaps it in, so a dispatch already running finishes on the old list.
    auto next = std::make_shared<WriterList>(*writers_);
    next->push_back(std::move(writer));
    writers_ = std::move(next);
}

void LoggerImpl::setFoldRepeats(int on) {
    foldRepeats_.store(on, std::memory_order_relaxed);
}

Logger::Logger() : impl_(LogRegistry::instance().root()) {}

Logger::Logger(const std::string& channel)
    : channel_(channel), impl_(LogRegistry::instance().lookup(channel)) {}

void Logger::write(int level, const std::string& text) const {
    // The time is read once here, so the writers on every level of the tree see the same stamp.
    impl_->log(log::now(), channel_, level, id_, text);
}

namespace log {
namespace {

// A function-local static exists from its first use, so loggers built during static initialisation
// can already ask for the time.
std::atomic<std::shared_ptr<TimeProvider>>& timeSource() {
    static std::atomic<std::shared_ptr<TimeProvider>> source{
        std::make_shared<SystemTimeProvider>()};
    return source;
}

}  // namespace

void addWriter(std::shared_ptr<LogWriter> writer) {
    LogRegistry::instance().root()->addWriter(std::move(writer));
}

void addWriter(const std::string& channel, std::shared_ptr<LogWriter> writer) {
    LogRegistry::instance().lookup(channel)->addWriter(std::move(writer));
}

void setLogLevel(int level) {
    auto& registry = LogRegistry::instance();
    // Channels with a level of their own keep it; the rest inherit the new one.
    registry.setLevel(registry.root(), level);
}

void setLogLevel(const std::string& channel, int level) {
    auto& registry = LogRegistry::instance();
    registry.setLevel(registry.lookup(channel), level);
}

void resetLogLevels() {
    LogRegistry::instance().resetLevels();
}

void setFoldRepeats(int on) {
    // Applies to the root alone: repeats are folded as they arrive there from any channel, while
    // writers attached to a channel below still get each one.
    LogRegistry::instance().root()->setFoldRepeats(on);
}

void setTimeSource(std::shared_ptr<TimeProvider> source) {
    // The source must not be null, as now() calls through it unchecked.
    timeSource().store(std::move(source));
}

Time now() {
    // load() returns an owning copy, so the source survives this call even if another thread
    // replaces it meanwhile.
    return timeSource().load()->now();
}

}  // namespace log
}  // namespace quorvel
