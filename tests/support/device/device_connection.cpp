#include "tests/support/device/device_connection.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvel::testing::device {

namespace {

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// A decimal parameter, or `fallback` when it is not one.
int64_t decimal(const std::string& text, int64_t fallback) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

int64_t microsecondsNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DeviceConnection::DeviceConnection(int index, int fd, ReceivedLog& log, const ControlScript& script,
                                   const StreamPlan& plan)
    : index_(index), fd_(fd), log_(log), script_(script), plan_(plan) {
    setSendTimeout(fd_, kPollInterval);
    thread_ = std::thread([this] { serve(); });
}

DeviceConnection::~DeviceConnection() {
    stop();
    ::close(fd_);
}

void DeviceConnection::stop() {
    stopping_ = true;
    stateChanged_.notify_all();
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) {
        thread_.join();
    }
    if (streamer_.joinable()) {
        streamer_.join();
    }
}

bool DeviceConnection::send(const Bytes& bytes) {
    std::lock_guard lock(sendMutex_);
    const auto deadline = std::chrono::steady_clock::now() + kSendDeadline;
    size_t sent = 0;
    // Each send blocks for at most kPollInterval (the socket's send time-out), so
    // a stop or the deadline is noticed while the peer does not read.
    while (sent < bytes.size()) {
        if (closed_ || stopping_ || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

StreamResult DeviceConnection::stream(const SimulatedMedia& media, const StreamOptions& options) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex_);
        generation = ++generation_;
        flow_ = Flow{options.cookie, 0, 0};
    }
    stateChanged_.notify_all();
    StreamResult result;
    if (!sendStreamHeaders(media, options)) {
        result.failure = "the stream's headers did not go out";
        return result;
    }
    for (const Sample& sample : media.samples(options.layout)) {
        if (options.maxInFlight > 0 && !waitForWindow(options, generation)) {
            result.failure = "no acknowledgement within " +
                             std::to_string(options.ackDeadline.count()) + " ms after sample " +
                             std::to_string(result.samplesSent);
        } else if (superseded(generation)) {
            result.failure =
                "superseded by a newer stream after sample " + std::to_string(result.samplesSent);
        } else if (!sendObject(sample)) {
            result.failure = "sample " + std::to_string(result.samplesSent + 1) + " did not go out";
        }
        if (!result.failure.empty()) {
            return result;
        }
        ++result.samplesSent;
        std::lock_guard lock(stateMutex_);
        if (generation_ == generation) {
            ++flow_.sent;
        }
    }
    if (options.endWithNoMoreData && !sendNoMoreData(options.cookie)) {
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
    bool ok = sendObject(section);
    if (options.layout.video && media.hasVideo()) {
        ok = ok && sendObject(media.videoTrack(options.layout.videoTrackId)) &&
             sendObject(media.videoInfo(options.layout.videoTrackId));
    }
    if (options.layout.audio && media.hasAudio()) {
        ok = ok && sendObject(media.audioTrack(options.layout.audioTrackId)) &&
             sendObject(media.audioInfo(options.layout.audioTrackId));
    }
    return ok;
}

bool DeviceConnection::sendNoMoreData(uint16_t cookie) {
    Control end;
    end.kind = kNotification;
    end.code = kNoMoreData;
    end.parameters = {{"cookie", std::to_string(cookie)}, {"error", "0"}};
    return sendObject(end);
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
    return plannedResult_;
}

void DeviceConnection::startPlannedStream(const Control& request) {
    const auto plan = plan_.get();
    if (!plan || !plan->media) {
        return;
    }
    StreamOptions options = plan->options;
    const auto& parameters = request.parameters;
    if (const auto cookie = parameters.find("cookie"); cookie != parameters.end()) {
        // The section header carries the cookie's low 16 bits.
        options.cookie = static_cast<uint16_t>(decimal(cookie->second, options.cookie));
    }
    if (const auto window = parameters.find("maxinflight"); window != parameters.end()) {
        options.maxInFlight = static_cast<uint32_t>(decimal(window->second, options.maxInFlight));
    }
    if (const auto start = parameters.find("startTime"); start != parameters.end()) {
        options.layout.startTime = start->second == "now"
                                       ? microsecondsNow()
                                       : decimal(start->second, options.layout.startTime);
    }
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
        plannedResult_.reset();
    }
    streamer_ = std::thread([this, media = plan->media, options] {
        StreamResult result = stream(*media, options);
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
    stateChanged_.wait_for(lock, kSendDeadline,
                           [&] { return readingPaused_ || closed_ || stopping_; });
}

void DeviceConnection::resumeReading() {
    reading_ = true;
}

bool DeviceConnection::sendHalfThenClose(const Bytes& object) {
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
    return send(encode(control));
}

bool DeviceConnection::sendHugeSample() {
    Sample sample;
    sample.trackId = 1;
    Bytes header = encode(sample);
    for (size_t i = 0; i < 4; ++i) {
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

void DeviceConnection::close() {
    ::shutdown(fd_, SHUT_RDWR);
    markClosed();
}

void DeviceConnection::markClosed() {
    {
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
            stateChanged_.notify_all();
            stateChanged_.wait_for(lock, kPollInterval);
            continue;
        }
        {
            std::lock_guard lock(stateMutex_);
            readingPaused_ = false;
        }
        pollfd waiting{fd_, POLLIN, 0};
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
        if (framer_.pending() > 0) {
            log_.addFault("connection " + std::to_string(index_) + " ended inside an object (" +
                          std::to_string(framer_.pending()) + " bytes of it)");
        }
        return false;
    }
    std::vector<Bytes> objects;
    const bool good = framer_.feed(buffer, static_cast<size_t>(n), objects);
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
    log_.add(index_, std::move(object));
    if (control) {
        const auto response = script_.answer(*control);
        if (response && send(encode(*response)) && response->code == kStartStream &&
            response->status == kOk) {
            startPlannedStream(*control);
        }
    }
    if (ack) {
        takeAck(*ack);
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
