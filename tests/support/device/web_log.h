#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing::device {

// What the device's web side saw, one line per event ("upgrade /ws/ryxserver
// accepted", "session 1 GET", "session 1 POST noop length 8", "session 1 POST
// chunked", "session 1 close 2", "session 1 ended: ..."); sessions are numbered in
// the order they opened, never by their id. Any thread.
class WebLog {
public:
    void add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return find(line);
    }
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return find(line); });
    }

private:
    bool find(const std::string& line) const {
        for (const std::string& seen : lines_) {
            if (seen == line) {
                return true;
            }
        }
        return false;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace quorvel::testing::device
