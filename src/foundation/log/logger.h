#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "foundation/base/time.h"
#include "foundation/log/log_writer.h"

namespace quorvel {

class TimeProvider;

namespace log {
enum Level : int { Fatal = 1, Error = 2, Warning = 3, Notice = 4, Info = 5, Debug = 6, Spam = 7 };
constexpr int kRootDefaultLevel = Notice;
}  // namespace log

// One node of the channel tree: its level, its writers and its parent. Messages go
// to this node's writers and then up through every ancestor.
class LoggerImpl {
public:
    explicit LoggerImpl(std::shared_ptr<LoggerImpl> parent);

    // Folding (when on), then dispatch. Levels are not tested here.
    void log(const Time& time, const std::string& channel, int level, int id,
             const std::string& text);
    // Every writer in order, then the parent's log.
    void dispatch(const Time& time, const std::string& channel, int level, int id,
                  const std::string& text);

    // The first non-zero level from this node up; one relaxed load, kept current by
    // the registry whenever a level anywhere changes.
    int effectiveLevel() const { return effective_.load(std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    const std::shared_ptr<LoggerImpl>& parent() const { return parent_; }

    void addWriter(std::shared_ptr<LogWriter> writer);
    void setFoldRepeats(int on);

private:
    friend class LogRegistry;
    using WriterList = std::vector<std::shared_ptr<LogWriter>>;

    bool fold(const Time& time, const std::string& text, uint64_t& summaryCount, Time& summaryTime);
    void dispatchSummary(uint64_t count, const Time& time);

    const std::shared_ptr<LoggerImpl> parent_;
    std::mutex writersMutex_;
    std::shared_ptr<const WriterList> writers_;
    std::atomic<int> level_{0};
    std::atomic<int> effective_{0};

    std::mutex foldMutex_;
    Time lastTime_;
    std::string lastText_;
    uint64_t repeatCount_ = 0;
    std::atomic<int> foldRepeats_{0};
};

// A source file's channel. Build one per file at static initialisation; test the
// level before formatting (or use logf, which does both).
class Logger {
public:
    Logger();
    explicit Logger(const std::string& channel);

    bool isEnabled(int level) const { return impl_->effectiveLevel() >= level; }
    // Writes without testing the level; callers test first.
    void write(int level, const std::string& text) const;

    const std::string& channel() const { return channel_; }
    int id() const { return id_; }
    const std::shared_ptr<LoggerImpl>& impl() const { return impl_; }

private:
    std::string channel_;
    std::shared_ptr<LoggerImpl> impl_;
    int id_ = 0;
};

namespace log {

void addWriter(std::shared_ptr<LogWriter> writer);
void addWriter(const std::string& channel, std::shared_ptr<LogWriter> writer);
void setLogLevel(int level);
void setLogLevel(const std::string& channel, int level);
// Root back to NOTICE, every other channel back to inheriting.
void resetLogLevels();
void setFoldRepeats(int on);
void setTimeSource(std::shared_ptr<TimeProvider> source);
Time now();

// "%Y-%m-%d %H:%M:%S.mmm LEVEL [id: n ][[channel] ]text\n" in local time.
std::string formatLine(const Time& time, const std::string& channel, int level, int id,
                       const std::string& text);
const char* levelName(int level);

// boost.format of the arguments; on a formatting error, the bare format text
// followed by " (log formatting error)".
template <typename... Args>
std::string formatText(const char* format, const Args&... args) {
    try {
        boost::format f(format);
        (static_cast<void>(f % args), ...);
        return f.str();
    } catch (const std::exception&) {
        return std::string(format) + " (log formatting error)";
    }
}

}  // namespace log

// The call-site convention in one place: test the level, format, write. Arguments
// are evaluated by the caller; test isEnabled yourself when they are costly.
template <typename... Args>
void logf(const Logger& logger, int level, const char* format, const Args&... args) {
    if (logger.isEnabled(level)) {
        logger.write(level, log::formatText(format, args...));
    }
}

}  // namespace quorvel
