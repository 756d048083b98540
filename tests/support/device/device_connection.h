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
#include "tests/support/device/hostile_object.h"
#include "tests/support/device/object_framer.h"
#include "tests/support/device/received_log.h"
#include "tests/support/device/simulated_media.h"
#include "tests/support/device/stream_options.h"
#include "tests/support/device/stream_plan.h"
#include "tests/support/device/stream_schedule.h"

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
    // The longest a stream waits while stalled, or for the clock to reach a live
    // picture's time.
    static constexpr std::chrono::minutes kMaxHold{5};
    // How often a paced stream looks at its clock.
    static constexpr std::chrono::milliseconds kClockPoll{5};

    // Takes `fd` (a connected TCP socket) and starts serving it. A StartStream
    // that the script accepts starts the plan's stream, if there is one, on a
    // thread of the connection's own, replacing the stream running before; the
    // response goes out before the stream's section header. A recorded request
    // that finds no recorded data in its direction is answered NotFound instead.
    // An accepted ChangeStream makes the running stream send its track
    // descriptions again before its next sample, under the same cookie. Every
    // stream counts its samples from 1, and only acknowledgements under its
    // cookie open its window.
    DeviceConnection(int index, int fd, ReceivedLog& log, ControlScript& script,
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
    // The stream running now holds before its next sample until resumeStream or
    // a new stream; the connection still reads and answers.
    void stall();
    void resumeStream();
    // Notifications of the device's own, on command.
    bool sendLiveStatus(bool live, int64_t liveTime);
    bool sendNoMoreData(uint16_t cookie, int32_t error = 0);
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
    // One of the well-framed objects that break the rules, under the running
    // stream's cookie.
    bool sendHostile(HostileObject object);

    // Closes both directions now; the thread ends with it.
    void close();
    // Ends the thread and waits for it; the log and script are not touched after.
    void stop();
    // Stops, then gives the socket back to the system, so that a device serving
    // connection after connection keeps neither threads nor descriptors of those
    // that ended; every send fails after it.
    void release();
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

    // What one stream sends, beside its section header and descriptions.
    struct Playback {
        StreamSchedule schedule;
        // Each sample waits until the clock reaches its time.
        bool paced = false;
        // A LiveStatus with this "isLive" after the descriptions.
        std::optional<bool> liveStatus;
        // NoMoreData after the last sample.
        bool endOfData = false;
    };
    // A StartStream's stream; no playback when there is no data that way.
    struct PlannedStream {
        std::shared_ptr<const SimulatedMedia> media;
        StreamOptions options;
        std::optional<Playback> playback;
    };

    void serve();
    bool readSome();
    void handle(Bytes object);
    void answer(const Control& request);
    void takeAck(const SampleAck& ack);
    StreamResult play(const SimulatedMedia& media, const StreamOptions& options, Playback playback);
    bool sendStreamHeaders(const SimulatedMedia& media, const StreamOptions& options);
    bool sendTrackDescriptions(const SimulatedMedia& media, const StreamOptions& options);
    bool waitForWindow(const StreamOptions& options, uint64_t generation);
    bool waitWhileStalled(uint64_t generation);
    bool waitUntilDue(const DeviceClock& clock, int64_t time, uint64_t generation);
    bool superseded(uint64_t generation) const;
    bool takeDescribeAgain();
    std::optional<PlannedStream> planStream(const Control& request) const;
    void startPlannedStream(PlannedStream planned);
    void markClosed();

    const int index_;
    // -1 once released. Every use takes socketMutex_, held no longer than one
    // bounded send, so that a released descriptor, which the system may give to
    // the next connection, is never used again.
    int fd_;
    std::mutex socketMutex_;
    ReceivedLog& log_;
    ControlScript& script_;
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
    // The running stream holds (stall) or owes its descriptions again (after a
    // ChangeStream); a new stream starts without either.
    bool stalled_ = false;
    bool describeAgain_ = false;

    std::mutex threadMutex_;
    std::thread thread_;
    // Started and joined by thread_ only, and joined by stop() after thread_.
    std::thread streamer_;
};

}  // namespace quorvel::testing::device
