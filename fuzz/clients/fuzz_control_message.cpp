#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/control/control_parameter_keys.h"
#include "clients/control/control_status.h"
#include "clients/control/device_notification.h"
#include "clients/control/live_status_notification.h"
#include "clients/control/no_more_data_notification.h"
#include "clients/control/numeric_parameter.h"
#include "clients/control/response_matcher.h"
#include "clients/control/start_backchannel_response.h"
#include "clients/control/stream_cookies.h"

using namespace quorvel;

namespace {

// The body of a "ctrl" object: kind, code, sequence, status and the pair count, each
// 16 bits big-endian, then the pairs, each string a 16-bit length and its bytes. A
// truncated body keeps what was complete.
class BodySplitter {
public:
    BodySplitter(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool number(uint32_t& value) {
        if (size_ - offset_ < 2) {
            return false;
        }
        value = static_cast<uint32_t>(data_[offset_] << 8 | data_[offset_ + 1]);
        offset_ += 2;
        return true;
    }

    bool text(std::string& value) {
        uint32_t length = 0;
        if (!number(length) || size_ - offset_ < length) {
            return false;
        }
        value.assign(reinterpret_cast<const char*>(data_ + offset_), length);
        offset_ += length;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

ryx::ControlMessage split(const uint8_t* data, size_t size) {
    BodySplitter body(data, size);
    ryx::ControlMessage message;
    uint32_t count = 0;
    if (!body.number(message.kind) || !body.number(message.code) ||
        !body.number(message.sequence) || !body.number(message.status) || !body.number(count)) {
        return message;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!body.text(key) || !body.text(value)) {
            break;
        }
        message.parameters.emplace(std::move(key), std::move(value));
    }
    return message;
}

const Logger kLogger("fuzzcontrolmessage");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ryx::ControlMessage message = split(data, size);

    ryx::deviceNotificationCode(message);
    ryx::controlStatusName(message.status);
    ryx::readLiveStatus(message, kLogger, "(fuzz/cam)");
    ryx::readStartBackchannelResponse(message, kLogger);
    if (const auto ended = ryx::readNoMoreData(message, kLogger, "(fuzz/cam)")) {
        ryx::StreamCookies cookies;
        cookies.sectionStarted(cookies.nextRequest());
        cookies.acceptsNoMoreData(ended->cookie);
    }
    for (const ryx::ControlCode awaited :
         {ryx::ControlCode::StartStream, ryx::ControlCode::StartBackchannel}) {
        ryx::ResponseMatcher matcher(awaited);
        matcher.numberMessage(awaited);
        matcher.takeResponse(message);
    }
    for (const auto& [key, value] : message.parameters) {
        ryx::readNumericParameter<int32_t>(message, key, kLogger, "");
        ryx::readNumericParameter<uint32_t>(message, key, kLogger, "");
        ryx::readNumericParameter<int64_t>(message, key, kLogger, "");
        ryx::readNumericParameter<uint64_t>(message, key, kLogger, "");
    }
    return 0;
}
