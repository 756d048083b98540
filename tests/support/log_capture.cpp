/*
 * Hands each log line written to a channel to the captures attached to it at that moment. The
 * first capture of a channel registers a writer, which later captures find again in a static map,
 * so attaching and detaching never touch the logger's own list.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <map>

#include "foundation/log/logger.h"

namespace quorvel::testing {
namespace {

class ForwardingWriter : public LogWriter {
public:
    void write(const Time& time, const std::string& channel, int level, int id,
               const std::string& text) override {
        // Held while the captures record, so detach cannot return, and a capture cannot be
        // destroyed, in the middle of a delivery.
        std::lock_guard lock(mutex_);
        for (LogCapture* capture : captures_) {
            capture->record({time, channel, level, id, text});
        }
    }
    void attach(LogCapture* capture) {
        std::lock_guard lock(mutex_);
        captures_.push_back(capture);
    }
    void detach(LogCapture* capture) {
        std::lock_guard lock(mutex_);
        std::erase(captures_, capture);
    }

private:
    std::mutex mutex_;
    std::vector<LogCapture*> captures_;
};

std::shared_ptr<ForwardingWriter> writerFor(const std::string& channel) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ForwardingWriter>> writers;
    // Covers both lookup and registration, so two threads cannot add two writers for one channel,
    // which would record lines twice.
    std::lock_guard lock(mutex);
    auto& writer = writers[channel];
    if (!writer) {
        writer = std::make_shared<ForwardingWriter>();
        log::addWriter(channel, writer);
    }
    return writer;
}

}  // namespace

LogCapture::LogCapture(const std::string& channel) : channel_(channel) {
    writerFor(channel_)->attach(this);
}

LogCapture::~LogCapture() {
    writerFor(channel_)->detach(this);
}

void LogCapture::record(const CapturedLine& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

std::vector<CapturedLine> LogCapture::lines() const {
    // Returns a copy, so the caller can go through it while logging continues.
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        result.push_back(line.text);
    }
    return result;
}

bool LogCapture::contains(const std::string& text) const {
    const auto all = texts();
    // Matches a whole line's text, not a part of it.
    return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace quorvel::testing
