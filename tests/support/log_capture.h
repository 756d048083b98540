#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/time.h"

namespace quorvel::testing {

struct CapturedLine {
    Time time;
    std::string channel;
    int level = 0;
    int id = 0;
    std::string text;
};

// Records what reaches one channel's node while the capture lives. Channels keep
// their writers for the life of the process, so one forwarding writer is attached
// per channel and shared by every capture of it.
class LogCapture {
public:
    explicit LogCapture(const std::string& channel);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    void record(const CapturedLine& line);

private:
    std::string channel_;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

}  // namespace quorvel::testing
