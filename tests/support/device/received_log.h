#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/device/device_objects.h"
#include "tests/support/device/wire.h"

namespace quorvel::testing::device {

// One whole object a simulated device received, header included.
struct ReceivedObject {
    // The index of its connection, 0 for the first accepted.
    int connection = 0;
    Bytes bytes;

    std::string tag() const;
};

// What a simulated device received and the faults it saw, for the tests. The
// connection threads add, the test thread reads and waits; every wait is bounded.
class ReceivedLog {
public:
    // An engine that floods the device must not exhaust the test's memory; objects
    // past the cap are counted, not kept.
    static constexpr size_t kMaxObjects = 20000;

    using Match = std::function<bool(const ReceivedObject&)>;

    void add(int connection, Bytes object);
    void addFault(const std::string& fault);

    std::vector<ReceivedObject> objects() const;
    std::vector<ReceivedObject> objects(const std::string& tag) const;
    size_t dropped() const;
    // Objects received, kept or dropped.
    size_t total() const;
    std::vector<std::string> faults() const;

    // The first object so far or within `timeout` that `match` accepts.
    std::optional<ReceivedObject> waitFor(const Match& match,
                                          std::chrono::milliseconds timeout) const;
    std::optional<ReceivedObject> waitFor(const std::string& tag,
                                          std::chrono::milliseconds timeout) const;
    // True once `count` objects of `tag` have arrived within `timeout`.
    bool waitForCount(const std::string& tag, size_t count,
                      std::chrono::milliseconds timeout) const;
    // True once `count` objects, kept or dropped, have arrived within `timeout`.
    bool waitForTotal(size_t count, std::chrono::milliseconds timeout) const;

    // Decoded views for the stream side, in the order of arrival.
    // The control messages of `code`.
    std::vector<Control> controls(uint16_t code) const;
    // True once `count` control messages of `code` have arrived within `timeout`.
    bool waitForControls(uint16_t code, size_t count, std::chrono::milliseconds timeout) const;
    std::vector<SampleAck> acks() const;
    // True once an acknowledgement under `cookie` of sample `number` or a later
    // one has arrived within `timeout`.
    bool waitForAck(uint32_t cookie, uint32_t number, std::chrono::milliseconds timeout) const;
    // The "authToken" of every StartStream, empty for one without.
    std::vector<std::string> tokens() const;

    // The first fault containing `text`, so far or within `timeout`.
    std::optional<std::string> waitForFault(const std::string& text,
                                            std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedObject> objects_;
    size_t dropped_ = 0;
    std::vector<std::string> faults_;
};

}  // namespace quorvel::testing::device
