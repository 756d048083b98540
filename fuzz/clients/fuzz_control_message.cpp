/*
 * Decodes the input as one control message and passes it to the readers and trackers that
 * interpret such messages. Their results are mostly ignored: what is exercised is that they cope
 * with whatever the codec lets through. The trackers are first put into the state in which a
 * client would consult them.
 */
#include <cstddef>
#include <cstdint>

#include "clients/control/control_status.h"
#include "clients/control/device_notification.h"
#include "clients/control/live_status_notification.h"
#include "clients/control/no_more_data_notification.h"
#include "clients/control/numeric_parameter.h"
#include "clients/control/response_matcher.h"
#include "clients/control/start_backchannel_response.h"
#include "clients/control/stream_cookies.h"
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_object_reader.h"

using namespace quorvel;

namespace {

const Logger kLogger("fuzzcontrolmessage");

}  // namespace

// Input: the body of a "ctrl" object, as a connection hands it on after the
// object header. A body the codec refuses never reaches the readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BigEndianReader reader(data, data + size);
    ryx::ControlMessage message;
    if (!ryx::readControlMessage(reader, message)) {
        return 0;
    }

    ryx::deviceNotificationCode(message);
    ryx::controlStatusName(message.status);
    ryx::readLiveStatus(message, kLogger, "(fuzz/cam)");
    ryx::readStartBackchannelResponse(message, kLogger);
    if (const auto ended = ryx::readNoMoreData(message, kLogger, "(fuzz/cam)")) {
        // A request is numbered and its section started first, so the message's cookie is judged
        // by a tracker that is already in use.
        ryx::StreamCookies cookies;
        cookies.sectionStarted(cookies.nextRequest());
        cookies.acceptsNoMoreData(ended->cookie);
    }
    for (const ryx::ControlCode awaited :
         {ryx::ControlCode::StartStream, ryx::ControlCode::StartBackchannel}) {
        // A new matcher for each code, with one request numbered before the message is offered as
        // its response.
        ryx::ResponseMatcher matcher(awaited);
        matcher.numberMessage(awaited);
        matcher.takeResponse(message);
    }
    // The keys come from the message itself, so the lookups reach the number parsing. The four
    // types differ in range: 4294967296 fits only the 64-bit ones, -1 only the signed ones.
    for (const auto& [key, value] : message.parameters) {
        ryx::readNumericParameter<int32_t>(message, key, kLogger, "");
        ryx::readNumericParameter<uint32_t>(message, key, kLogger, "");
        ryx::readNumericParameter<int64_t>(message, key, kLogger, "");
        ryx::readNumericParameter<uint64_t>(message, key, kLogger, "");
    }
    return 0;
}
