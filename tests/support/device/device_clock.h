#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::testing::device {

// Where a simulated device reads the present, in microseconds since 1970-01-01
// UTC: a live stream is paced by it and stamps its pictures with it. The device's
// threads read it while the test moves it, so every implementation is
// thread-safe.
class DeviceClock {
public:
    virtual ~DeviceClock() = default;
    virtual int64_t now() const = 0;
};

// The wall clock.
class SystemDeviceClock final : public DeviceClock {
public:
    int64_t now() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// A clock that moves only when the test moves it, for tests where timing matters.
class ManualDeviceClock final : public DeviceClock {
public:
    explicit ManualDeviceClock(int64_t start) : now_(start) {}

    int64_t now() const override { return now_.load(); }
    void set(int64_t time) { now_ = time; }
    void advance(std::chrono::microseconds by) { now_ += by.count(); }

private:
    std::atomic<int64_t> now_;
};

}  // namespace quorvel::testing::device
