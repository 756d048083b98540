/*
 * Makes time, randomness and network output predictable for code that sends datagrams on a
 * schedule. The test advances ManualSteadyClock, CountingRandomSource yields a known sequence, and
 * RecordingDatagramSocket stamps each datagram with that clock's current value. A test can then
 * compare both the bytes sent and the gaps between sends exactly.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/base/random_source.h"
#include "foundation/base/time_provider.h"
#include "foundation/net/async_socket.h"

namespace quorvel::testing {

// A clock that moves only when the test moves it.
class ManualSteadyClock : public TimeProvider {
public:
    // Wall time is a fixed base plus the same counter that steadyNow() uses, so the two move
    // together: advancing by 500 ms adds 500,000 to both.
    Time now() override { return Time(static_cast<uint64_t>(1'700'000'000'000'000 + micros)); }
    SteadyTime steadyNow() override { return SteadyTime(micros); }
    void advance(Duration by) { micros += by.totalMicroseconds(); }
    int64_t micros = 0;
};

// Random bytes that count up, so that each transaction ID differs from the last.
class CountingRandomSource : public RandomSource {
public:
    uint32_t next32() override { return ++counter; }
    uint64_t next64() override { return (uint64_t{next32()} << 32) | next32(); }
    // From a fresh source, a 12-byte fill gives 1 to 12 and the next gives 13 to 24. Each byte
    // keeps only the low eight bits of the counter, so values wrap after 255. `fills` counts
    // calls, whatever their length.
    void fill(uint8_t* buffer, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<uint8_t>(++counter);
        }
        ++fills;
    }
    uint32_t counter = 0;
    int fills = 0;
};

// A datagram socket that keeps every datagram sent through sendTo, with the
// clock's time of sending; it receives nothing.
class RecordingDatagramSocket : public AsyncSocket {
public:
    struct Datagram {
        int64_t atMicros;
        SocketAddress destination;
        std::vector<uint8_t> bytes;
    };

    RecordingDatagramSocket(std::shared_ptr<ManualSteadyClock> clock, SocketAddress local)
        : clock_(std::move(clock)), local_(std::move(local)) {}

    void bind(const SocketAddress& address) override { local_ = address; }
    // Connecting and connected sends throw, so code that takes that path fails visibly instead of
    // leaving nothing in `sent`.
    void connect(const SocketAddress&, const ConnectHandler&) override {
        throw std::logic_error("not used");
    }
    void send(const ConstBuffer*, size_t, const SendHandler&) override {
        throw std::logic_error("not used");
    }
    void sendTo(const SocketAddress& address, const ConstBuffer* buffers, size_t count) override {
        // The buffers are joined in order into one datagram: parts of 20 and 8 bytes are recorded
        // as 28 bytes.
        Datagram datagram{clock_->micros, address, {}};
        for (size_t i = 0; i < count; ++i) {
            const auto* data = static_cast<const uint8_t*>(buffers[i].data);
            datagram.bytes.insert(datagram.bytes.end(), data, data + buffers[i].size);
        }
        sent.push_back(std::move(datagram));
    }
    // The handler is ignored, so a receive does not complete, and cancel() has nothing to end.
    void receive(const MutableBuffer*, size_t, bool, const ReceiveHandler&) override {}
    void receiveFrom(const MutableBuffer*, size_t, const ReceiveFromHandler&) override {}
    void setSockOpt(int, int, const void*, size_t) override {}
    size_t getSockOpt(int, int, void*, size_t) override { return 0; }
    SocketAddress localAddress() override { return local_; }
    SocketAddress remoteAddress() override { return {}; }
    SocketAddress transportAddress() override { return {}; }
    void cancel() override {}
    // Keeps the object alive for as long as this socket exists.
    void attach(std::shared_ptr<void> object) override { attached_.push_back(std::move(object)); }

    std::vector<Datagram> sent;

private:
    std::shared_ptr<ManualSteadyClock> clock_;
    SocketAddress local_;
    std::vector<std::shared_ptr<void>> attached_;
};

}  // namespace quorvel::testing
