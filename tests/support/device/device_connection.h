#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/device/control_script.h"
#include "tests/support/device/device_objects.h"
#include "tests/support/device/object_framer.h"
#include "tests/support/device/received_log.h"
#include "tests/support/device/simulated_media.h"
#include "tests/support/device/stream_options.h"
#include "tests/support/device/stream_plan.h"

namespace quorvel::testing::device {

// One accepted connection of a simulated device. Its own thread reads what the
// engine sends, records every object in the log, answers control requests from
// the script and takes sample acknowledgements; any thread may send. Every send
// is bounded by kSendDeadline and every wait by its own deadline, so a peer that
// stops reading or vanishes costs a test time, never a hang.
class DeviceConnection {
public:
    static constexpr std::chrono::milliseconds kSendDeadline{5000};
    static constexpr std::chrono::milliseconds kPollInterval{20};
    static constexpr size_t kReadChunk = 16384;
    // A forged length that no honest sample reaches.
    static constexpr uint32_t kHugeSampleLength = 0xFFFFFFF0;
    // A non-sample object beyond what a receiver must take whole.
    static constexpr size_t kOversizedLength = 4096;

    // Takes `fd` (a connected TCP socket) and starts serving it. A StartStream
    // that the script accepts starts the plan's stream, if there is one, on a
    // thread of the connection's own, replacing the stream running before.
    DeviceConnection(int index, int fd, ReceivedLog& log, const ControlScript& script,
                     const StreamPlan& plan);
    // Stops the thread and closes the socket.
    ~DeviceConnection();
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    int index() const { return index_; }

    // Sends bytes whole, after any object another thread is sending; false when
    // the connection is closed or the bytes did not go out within kSendDeadline.
    bool send(const Bytes& bytes);
    template <typename Object>
    bool sendObject(const Object& object) {
        return send(encode(object));
    }

    // Sends a section header, the descriptions of the chosen tracks and then their
    // samples, keeping at most maxInFlight of them unacknowledged. A stream begun
    // later (here or by a StartStream) ends this one between two samples.
    StreamResult stream(const SimulatedMedia& media, const StreamOptions& options);
    // The result of the stream a StartStream began, once it has ended.
    std::optional<StreamResult> waitForPlannedStream(std::chrono::milliseconds timeout) const;

    // Misbehaviour on command.
    // Stops taking bytes from the socket, so that the engine's sends back up;
    // returns once the thread has stopped (at most kPollInterval later).
    void stopReading();
    void resumeReading();
    // Sends the first half of `object`, then closes the connection.
    bool sendHalfThenClose(const Bytes& object);
    // A "ctrl" of kOversizedLength bytes: well formed, but too long to be one.
    bool sendOversized();
    // A sample header claiming kHugeSampleLength bytes, and nothing more.
    bool sendHugeSample();
    // A whole object of an unknown type.
    bool sendUnknownTag();

    // Closes both directions now; the thread ends with it.
    void close();
    // Ends the thread and waits for it; the log and script are not touched after.
    void stop();
    // True once the engine has closed its end or the connection was closed here.
    bool closed() const { return closed_.load(); }
    bool waitClosed(std::chrono::milliseconds timeout) const;

private:
    // The acknowledgement window of the stream being sent.
    struct Flow {
        uint16_t cookie = 0;
        uint32_t sent = 0;
        uint32_t acknowledged = 0;
    };

    void serve();
    bool readSome();
    void handle(Bytes object);
    void takeAck(const SampleAck& ack);
    bool sendStreamHeaders(const SimulatedMedia& media, const StreamOptions& options);
    bool sendNoMoreData(uint16_t cookie);
    bool waitForWindow(const StreamOptions& options, uint64_t generation);
    bool superseded(uint64_t generation) const;
    void startPlannedStream(const Control& request);
    void markClosed();

    const int index_;
    const int fd_;
    ReceivedLog& log_;
    const ControlScript& script_;
    const StreamPlan& plan_;
    ObjectFramer framer_;

    std::mutex sendMutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> closed_{false};

    mutable std::mutex stateMutex_;
    mutable std::condition_variable stateChanged_;
    Flow flow_;
    // Counts the streams begun; a stream whose number is no longer the last ends.
    uint64_t generation_ = 0;
    std::optional<StreamResult> plannedResult_;
    // The thread has seen stopReading and takes nothing more.
    bool readingPaused_ = false;

    std::mutex threadMutex_;
    std::thread thread_;
    // Started and joined by thread_ only, and joined by stop() after thread_.
    std::thread streamer_;
};

}  // namespace quorvel::testing::device
