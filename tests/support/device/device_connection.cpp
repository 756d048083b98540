/*
 * Serves one accepted connection of the simulated device. A reader thread cuts the incoming bytes
 * into objects, logs them and answers the control requests; an accepted StartStream with a plan
 * starts a second thread that plays the stream, while a test may also send or stream from its own
 * thread. The stream state, from generation and flow to the stall and closed flags, is guarded by
 * one mutex, and its condition variable wakes the waits. A newer stream raises the generation, by
 * which an older one learns that it must end.
 */
#include "tests/support/device/device_connection.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/device/stream_request.h"

namespace quorvel::testing::device {

namespace {

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

const SystemDeviceClock& systemClock() {
    static const SystemDeviceClock clock;
    return clock;
}

const DeviceClock& clockOf(const StreamOptions& options) {
    return options.clock ? *options.clock : systemClock();
}

}  // namespace

DeviceConnection::DeviceConnection(int index, int fd, ReceivedLog& log, ControlScript& script,
                                   const StreamPlan& plan)
    : index_(index), fd_(fd), log_(log), script_(script), plan_(plan) {
    // Set before the thread starts, because send() relies on this time-out from its first call on.
    setSendTimeout(fd_, kPollInterval);
    thread_ = std::thread([this] { serve(); });
}

DeviceConnection::~DeviceConnection() {
    release();
}

// The threads are joined before the descriptor is closed, as the reader polls and receives on it
// without the socket mutex. Closed earlier, its number could be reused for another socket under
// the reader. Setting it to -1 lets the destructor call this again after an explicit release.
void DeviceConnection::release() {
    stop();
    std::lock_guard lock(socketMutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void DeviceConnection::stop() {
    stopping_ = true;
    stateChanged_.notify_all();
    std::lock_guard lock(threadMutex_);
    // The reader is joined first because it is the one that starts the streaming thread; once it
    // has ended, no new one can appear. Neither thread may call this, as it would join itself.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (streamer_.joinable()) {
        streamer_.join();
    }
}

bool DeviceConnection::send(const Bytes& bytes) {
    // Held for the whole object, so that a response from the reader and a sample from a streaming
    // thread do not mix their bytes. A false return can leave part of the object already sent.
    std::lock_guard lock(sendMutex_);
    const auto deadline = std::chrono::steady_clock::now() + kSendDeadline;
    size_t sent = 0;
    // Each send blocks for at most kPollInterval (the socket's send time-out), so
    // a stop or the deadline is noticed while the peer does not read.
    while (sent < bytes.size()) {
        if (closed_ || stopping_ || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ssize_t n = -1;
        {
            // Held for one chunk only, so that close() can get in between chunks and shut the
            // socket down while a long object is going out.
            std::lock_guard socket(socketMutex_);
            if (fd_ < 0) {
                return false;
            }
            // MSG_NOSIGNAL turns a send to a peer that has gone into an error return instead of a
            // SIGPIPE that would end the test process.
            n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        }
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Plays on the caller's thread and returns when the stream has ended. The samples are not paced by
// the clock, and no live status goes out.
StreamResult DeviceConnection::stream(const SimulatedMedia& media, const StreamOptions& options) {
    return play(media, options,
                Playback{StreamSchedule::once(media, options.layout), false, std::nullopt,
                         options.endWithNoMoreData});
}

StreamResult DeviceConnection::play(const SimulatedMedia& media, const StreamOptions& options,
                                    Playback playback) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex_);
        // The number is this call's identity: any later play() or startPlannedStream() raises the
        // counter, and the waits below compare against it. The flow restarts at zero, so the
        // window counts this stream's samples alone.
        generation = ++generation_;
        flow_ = Flow{options.cookie, 0, 0};
        stalled_ = false;
        describeAgain_ = false;
    }
    stateChanged_.notify_all();
    const DeviceClock& clock = clockOf(options);
    StreamResult result;
    if (!sendStreamHeaders(media, options) ||
        (playback.liveStatus && !sendLiveStatus(*playback.liveStatus, clock.now()))) {
        result.failure = "the stream's headers did not go out";
        return result;
    }
    while (const std::optional<Sample> sample = playback.schedule.next()) {
        // Tested before a sample goes out: with interruptAfter at 3, samples 1 to 3 are sent and
        // the fourth is held or dropped. After a resumed stall the count moves on to 4, so the
        // stall does not repeat. A schedule that ends with the third sample is not interrupted.
        if (options.interruption != StreamOptions::Interruption::None &&
            result.samplesSent == options.interruptAfter) {
            if (options.interruption == StreamOptions::Interruption::Drop) {
                close();
                result.failure =
                    "dropped the connection after sample " + std::to_string(result.samplesSent);
                return result;
            }
            stall();
        }
        // The stall is looked at last, so that a stall during a wait holds the
        // sample the wait was for.
        if (options.maxInFlight > 0 && !waitForWindow(options, generation)) {
            result.failure = "no acknowledgement within " +
                             std::to_string(options.ackDeadline.count()) + " ms after sample " +
                             std::to_string(result.samplesSent);
        } else if (playback.paced && !waitUntilDue(clock, sample->time, generation)) {
            result.failure = "the clock did not reach sample " +
                             std::to_string(result.samplesSent + 1) + "'s time";
        } else if (!waitWhileStalled(generation)) {
            result.failure = "stalled after sample " + std::to_string(result.samplesSent) +
                             " until the connection ended or the hold ran out";
        } else if (superseded(generation)) {
            // The waits above also succeed when a newer stream has begun, so that the result names
            // this reason instead of a missed deadline.
            result.failure =
                "superseded by a newer stream after sample " + std::to_string(result.samplesSent);
        } else if (takeDescribeAgain() && !sendTrackDescriptions(media, options)) {
            // The descriptions go out just ahead of the next sample. When they succeed the
            // condition is false, and the chain goes on to send the sample.
            result.failure = "the descriptions after a ChangeStream did not go out";
        } else if (!sendObject(*sample)) {
            result.failure = "sample " + std::to_string(result.samplesSent + 1) + " did not go out";
        }
        if (!result.failure.empty()) {
            return result;
        }
        ++result.samplesSent;
        std::lock_guard lock(stateMutex_);
        // A newer stream may have reset the flow while the sample went out; counting it there
        // would use up room in the wrong window.
        if (generation_ == generation) {
            ++flow_.sent;
        }
    }
    if (playback.endOfData && !sendNoMoreData(options.cookie)) {
        result.failure = "the NoMoreData notification did not go out";
        return result;
    }
    result.complete = true;
    return result;
}

bool DeviceConnection::sendStreamHeaders(const SimulatedMedia& media,
                                         const StreamOptions& options) {
    Section section;
    section.cookie = options.cookie;
    section.text = options.sectionText;
    return sendObject(section) && sendTrackDescriptions(media, options);
}

bool DeviceConnection::sendTrackDescriptions(const SimulatedMedia& media,
                                             const StreamOptions& options) {
    bool ok = true;
    if (options.layout.video && media.hasVideo()) {
        // The first failed send skips everything after it, so no audio description follows a video
        // description that did not go out.
        ok = ok && sendObject(media.videoTrack(options.layout.videoTrackId)) &&
             sendObject(media.videoInfo(options.layout.videoTrackId));
    }
    if (options.layout.audio && media.hasAudio()) {
        ok = ok && sendObject(media.audioTrack(options.layout.audioTrackId)) &&
             sendObject(media.audioInfo(options.layout.audioTrackId));
    }
    return ok;
}

bool DeviceConnection::sendNoMoreData(uint16_t cookie, int32_t error) {
    Control end;
    end.kind = kNotification;
    end.code = kNoMoreData;
    end.parameters = {{"cookie", std::to_string(cookie)}, {"error", std::to_string(error)}};
    return sendObject(end);
}

bool DeviceConnection::sendLiveStatus(bool live, int64_t liveTime) {
    Control status;
    status.kind = kNotification;
    status.code = kLiveStatus;
    // The time is in microseconds since 1970 when play() sends this, as it passes the device
    // clock's reading.
    status.parameters = {{"isLive", live ? "1" : "0"}, {"liveTime", std::to_string(liveTime)}};
    return sendObject(status);
}

bool DeviceConnection::sendHostile(HostileObject object) {
    uint16_t cookie = 0;
    {
        // The cookie is copied out and the mutex let go before sending, because a send can block
        // and the reader needs this mutex to take acknowledgements.
        std::lock_guard lock(stateMutex_);
        cookie = flow_.cookie;
    }
    return send(hostileObject(object, cookie));
}

void DeviceConnection::stall() {
    {
        std::lock_guard lock(stateMutex_);
        stalled_ = true;
    }
    stateChanged_.notify_all();
}

void DeviceConnection::resumeStream() {
    {
        std::lock_guard lock(stateMutex_);
        stalled_ = false;
    }
    stateChanged_.notify_all();
}

bool DeviceConnection::waitWhileStalled(uint64_t generation) {
    std::unique_lock lock(stateMutex_);
    // A newer stream ends the wait with true and leaves the verdict to superseded(). False means
    // that the connection ended or kMaxHold ran out.
    return stateChanged_.wait_for(
               lock, kMaxHold,
               [&] { return closed_ || stopping_ || generation_ != generation || !stalled_; }) &&
           !closed_ && !stopping_;
}

bool DeviceConnection::waitUntilDue(const DeviceClock& clock, int64_t time, uint64_t generation) {
    // Measured on the steady clock, not the device's, since a manual clock that is never moved
    // would make this wait endless.
    const auto deadline = std::chrono::steady_clock::now() + kMaxHold;
    std::unique_lock lock(stateMutex_);
    // The clock may be the test's, which says nothing when it moves: look again
    // every kClockPoll.
    while (clock.now() < time) {
        if (closed_ || stopping_ || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (generation_ != generation) {
            return true;
        }
        stateChanged_.wait_for(lock, kClockPoll);
    }
    return !closed_ && !stopping_;
}

bool DeviceConnection::takeDescribeAgain() {
    std::lock_guard lock(stateMutex_);
    // Read and cleared in one step, so that a ChangeStream is described once. Several that arrive
    // between two samples lead to one set of descriptions.
    return std::exchange(describeAgain_, false);
}

bool DeviceConnection::waitForWindow(const StreamOptions& options, uint64_t generation) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, options.ackDeadline,
                                  [&] {
                                      return closed_ || stopping_ || generation_ != generation ||
                                             flow_.sent - flow_.acknowledged < options.maxInFlight;
                                  }) &&
           !closed_ && !stopping_;
}

bool DeviceConnection::superseded(uint64_t generation) const {
    std::lock_guard lock(stateMutex_);
    return generation_ != generation;
}

std::optional<StreamResult> DeviceConnection::waitForPlannedStream(
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_for(lock, timeout, [&] { return plannedResult_.has_value(); });
    // Empty when the time ran out first. The result is copied, not taken, so later calls see it
    // again until another planned stream starts.
    return plannedResult_;
}

// Turns a StartStream into what will be played. Nothing is returned without a plan or its media,
// and the request then gets its response but no stream. A result without a playback means that the
// timeline gave no schedule for the request, which answer() turns into kNotFound.
std::optional<DeviceConnection::PlannedStream> DeviceConnection::planStream(
    const Control& request) const {
    const auto plan = plan_.get();
    if (!plan || !plan->media) {
        return std::nullopt;
    }
    PlannedStream planned{plan->media, plan->options, std::nullopt};
    // Works on the copy in the result, so what one request asks for does not leak into the plan
    // for the next.
    StreamOptions& options = planned.options;
    const SimulatedMedia& media = *planned.media;
    const StreamRequest asked = StreamRequest::read(request);
    const int64_t now = clockOf(options).now();
    // What the request leaves out keeps the plan's value.
    options.cookie = asked.cookie.value_or(options.cookie);
    options.maxInFlight = asked.maxInFlight.value_or(options.maxInFlight);
    if (asked.form == StreamRequest::Form::Live) {
        // A live request starts at the present, even if it names a start time.
        options.layout.startTime = now;
    } else if (asked.startTime) {
        options.layout.startTime = *asked.startTime;
    }
    if (asked.form == StreamRequest::Form::KeyPictures) {
        // Key pictures are video alone.
        options.layout.audio = false;
    }
    const auto direction = asked.backwards ? StreamSchedule::Direction::Backwards
                                           : StreamSchedule::Direction::Forwards;
    if (asked.form == StreamRequest::Form::Live && options.liveLoop) {
        // Paced by the clock, announced with a live status and without a NoMoreData at the end.
        planned.playback =
            Playback{StreamSchedule::live(media, options.layout, now), true, true, false};
    } else if (asked.form != StreamRequest::Form::Live && options.timeline) {
        const RecordedTimeline& timeline = *options.timeline;
        const int64_t from = asked.startTime.value_or(timeline.begin);
        auto schedule =
            asked.form == StreamRequest::Form::KeyPictures
                ? StreamSchedule::keyPictures(media, options.layout, timeline, from, direction,
                                              asked.interval)
                : StreamSchedule::recorded(media, options.layout, timeline, from, direction);
        if (schedule) {
            // Sent without pacing and with NoMoreData at the end, whatever endWithNoMoreData says.
            planned.playback = Playback{std::move(*schedule), false, false, true};
        }
    } else {
        // Reached by a live request without the live loop and by any other form without a
        // timeline.
        planned.playback = Playback{StreamSchedule::once(media, options.layout), false,
                                    std::nullopt, options.endWithNoMoreData};
    }
    return planned;
}

// Runs on the reader thread. The generation rises here and again in play(): a running stream 4
// sees 5 and ends, and the new one plays as 6.
void DeviceConnection::startPlannedStream(PlannedStream planned) {
    {
        std::lock_guard lock(stateMutex_);
        // Ends the running stream at its next sample, so that the join is short.
        ++generation_;
    }
    stateChanged_.notify_all();
    if (streamer_.joinable()) {
        streamer_.join();
    }
    {
        std::lock_guard lock(stateMutex_);
        // Cleared only after the join, because the old thread stores its own result as its last
        // step and would otherwise pass it off as the new stream's.
        plannedResult_.reset();
    }
    // The thread owns the plan, so the media and options that play() refers to live as long as it
    // runs.
    streamer_ = std::thread([this, planned = std::move(planned)]() mutable {
        StreamResult result = play(*planned.media, planned.options, std::move(*planned.playback));
        {
            std::lock_guard lock(stateMutex_);
            plannedResult_ = std::move(result);
        }
        stateChanged_.notify_all();
    });
}

void DeviceConnection::stopReading() {
    reading_ = false;
    std::unique_lock lock(stateMutex_);
    // Returns once the reader has reported its pause, so that it is not in the middle of a
    // receive; the wait is bounded in case the report does not come.
    stateChanged_.wait_for(lock, kSendDeadline,
                           [&] { return readingPaused_ || closed_ || stopping_; });
}

void DeviceConnection::resumeReading() {
    // The reader is not notified; it looks again within kPollInterval.
    reading_ = true;
}

bool DeviceConnection::sendHalfThenClose(const Bytes& object) {
    // The half is rounded down: of 9 bytes, 4 go out.
    const bool sent =
        send(Bytes(object.begin(), object.begin() + static_cast<long>(object.size() / 2)));
    close();
    return sent;
}

bool DeviceConnection::sendOversized() {
    Control control;
    control.kind = kNotification;
    control.code = kLiveStatus;
    // One parameter whose value fills the object to kOversizedLength bytes: 8 of
    // header, 10 of fixed fields, 2 + 1 of key and 2 of the value's length.
    control.parameters["x"] = std::string(kOversizedLength - 23, 'x');
    // All the bytes really go out here, unlike in sendHugeSample(), where the length is only
    // claimed.
    return send(encode(control));
}

bool DeviceConnection::sendHugeSample() {
    Sample sample;
    sample.trackId = 1;
    Bytes header = encode(sample);
    for (size_t i = 0; i < 4; ++i) {
        // Overwrites the length after the four bytes of the tag, highest byte first: 0x01020304
        // would be stored as 01 02 03 04. Only the encoding of an empty sample is sent, so the
        // peer has to judge by the claimed length alone.
        header[4 + i] = static_cast<uint8_t>(kHugeSampleLength >> (24 - 8 * i));
    }
    return send(header);
}

bool DeviceConnection::sendUnknownTag() {
    Bytes object;
    WireWriter writer(object);
    const size_t start = writer.beginObject("zzzz");
    writer.u32(0x01020304);
    writer.finishObject(start);
    return send(object);
}

// Shuts the socket down but keeps the descriptor, which the reader may be polling; release()
// closes it after the join. The shutdown also wakes a reader blocked in poll.
void DeviceConnection::close() {
    {
        std::lock_guard lock(socketMutex_);
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }
    markClosed();
}

void DeviceConnection::markClosed() {
    {
        // The flag is set under the mutex so that a waiter that has just found it false cannot go
        // to sleep after the notification and miss it.
        std::lock_guard lock(stateMutex_);
        closed_ = true;
    }
    stateChanged_.notify_all();
}

bool DeviceConnection::waitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [&] { return closed_.load(); });
}

void DeviceConnection::serve() {
    while (!stopping_ && !closed_) {
        if (!reading_) {
            std::unique_lock lock(stateMutex_);
            readingPaused_ = true;
            // Tells stopReading() that no receive is under way. Unread bytes then pile up in the
            // socket, as with a peer that has stopped reading.
            stateChanged_.notify_all();
            stateChanged_.wait_for(lock, kPollInterval);
            continue;
        }
        {
            std::lock_guard lock(stateMutex_);
            readingPaused_ = false;
        }
        pollfd waiting{fd_, POLLIN, 0};
        // The time-out brings the loop back to its stop, close and pause checks when nothing
        // arrives.
        if (::poll(&waiting, 1, static_cast<int>(kPollInterval.count())) <= 0) {
            continue;
        }
        if (!readSome()) {
            markClosed();
        }
    }
}

bool DeviceConnection::readSome() {
    uint8_t buffer[kReadChunk];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        // Bytes left in the framer mean that the peer ended in the middle of an object, which is
        // logged as a fault; an end between two objects is not.
        if (framer_.pending() > 0) {
            log_.addFault("connection " + std::to_string(index_) + " ended inside an object (" +
                          std::to_string(framer_.pending()) + " bytes of it)");
        }
        return false;
    }
    std::vector<Bytes> objects;
    const bool good = framer_.feed(buffer, static_cast<size_t>(n), objects);
    // Objects handed out by the framer are handled even when it reports an error, so requests
    // ahead of the bad bytes still get their answers and come before the fault in the log.
    for (Bytes& object : objects) {
        handle(std::move(object));
    }
    if (!good) {
        log_.addFault("connection " + std::to_string(index_) + ": " + framer_.error());
        ::shutdown(fd_, SHUT_RDWR);
    }
    return good;
}

void DeviceConnection::handle(Bytes object) {
    const std::string tag = tagOf(object);
    // Logged before it is answered, so that a test that has the answer finds the
    // request in the log.
    std::optional<Control> control;
    std::optional<SampleAck> ack;
    if (tag == "ctrl" && !(control = decodeControl(object))) {
        log_.addFault("connection " + std::to_string(index_) + ": malformed ctrl");
    }
    if (tag == "sack" && !(ack = decodeSampleAck(object))) {
        log_.addFault("connection " + std::to_string(index_) + ": malformed sack");
    }
    if (tag == "trak") {
        script_.backchannels().described(index_);
    }
    if (tag == "smpl") {
        const auto sample = decodeSample(object);
        if (!sample) {
            log_.addFault("connection " + std::to_string(index_) + ": malformed smpl");
        } else if (!script_.backchannels().received(index_, sample->payload)) {
            log_.addFault("connection " + std::to_string(index_) +
                          ": back channel audio without a track description");
        }
    }
    // The object is moved away here, so everything that reads it comes before. The sink has
    // already taken a sample's audio by now, so a test that finds the sample in the log finds its
    // audio too.
    log_.add(index_, std::move(object));
    if (control) {
        answer(*control);
    }
    if (ack) {
        takeAck(*ack);
    }
}

void DeviceConnection::answer(const Control& request) {
    std::optional<Control> response = script_.answer(request);
    if (!response) {
        return;
    }
    std::optional<PlannedStream> planned;
    if (request.code == kStartStream && response->status == kOk) {
        // Planned before the response goes out, since a missing recording must change its status.
        // A scripted kOk starts the planned stream just as the usual answer does.
        planned = planStream(request);
        if (planned && !planned->playback) {
            response->status = kNotFound;
        }
    }
    // Nothing below happens for a refused or unsent response. That covers the plan without a
    // playback, whose status became kNotFound above, so the streaming thread can rely on having
    // one.
    if (!send(encode(*response)) || response->status != kOk) {
        return;
    }
    if (request.code == kStartBackchannel) {
        // Called before the reader takes its next object, so audio sent right after the response
        // already finds the back channel open.
        script_.backchannels().opened(index_, *response);
    }
    if (planned) {
        // The response is out by now, so the stream's section and descriptions follow it on the
        // wire.
        startPlannedStream(std::move(*planned));
    }
    if (request.code == kChangeStream) {
        {
            std::lock_guard lock(stateMutex_);
            describeAgain_ = true;
        }
        stateChanged_.notify_all();
    }
}

void DeviceConnection::takeAck(const SampleAck& ack) {
    {
        std::lock_guard lock(stateMutex_);
        // Acknowledgements of an earlier stream do not open this one's window.
        if (ack.cookie != flow_.cookie || ack.sampleNumber <= flow_.acknowledged) {
            return;
        }
        // An acknowledgement of samples not yet sent opens no more than all of them.
        flow_.acknowledged = std::min(ack.sampleNumber, flow_.sent);
    }
    stateChanged_.notify_all();
}

}  // namespace quorvel::testing::device
