/*
 * Checks the messages built by the request and notification functions. One table compares the head
 * fields of five of them, and two further tests look at the parameters of ChangeStream and
 * KeepAlive.
 */
#include <gtest/gtest.h>

#include "clients/control/change_stream_request.h"
#include "clients/control/keep_alive_request.h"
#include "clients/control/ptz_move_notification.h"
#include "clients/control/start_backchannel_request.h"
#include "clients/control/start_stream_request.h"

namespace quorvel::ryx {
namespace {

struct HeadCase {
    const char* name;
    ControlMessage message;
    // Code and kind are plain numbers and not the enum names, so a changed enum value fails the
    // test.
    uint32_t code;
    uint32_t kind;
    uint32_t sequence;
};

TEST(OutgoingControlMessages, CarryTheirCodeKindAndSequenceWithStatusOk) {
    // The sequences differ from case to case to show that each function passes on its own
    // argument. KeepAlive takes none and must carry 0.
    const HeadCase cases[] = {
        {"StartStream", liveStartRequest(7, StreamRequestTarget{}, ""), 1, 0, 7},
        {"ChangeStream", changeStreamRequest(8, "sub", ""), 4, 0, 8},
        {"KeepAlive", keepAliveRequest(), 5, 0, 0},
        {"StartBackchannel", startBackchannelRequest(9, 1, {}), 6, 0, 9},
        {"PtzMove", ptzMoveNotification(10, "c", "b", {}), 200, 2, 10},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.code, c.code);
        EXPECT_EQ(c.message.kind, c.kind);
        EXPECT_EQ(c.message.sequence, c.sequence);
        EXPECT_EQ(c.message.status, 0u);
    }
}

TEST(ChangeStreamRequest, SendsOnlyTheNonEmptyOfStreamNameAndUrl) {
    using Parameters = std::map<std::string, std::string>;
    struct Case {
        const char* streamName;
        const char* url;
        Parameters parameters;
    };
    // The whole map is compared, so a key sent with an empty value would fail. With both texts
    // empty the request has no parameters at all.
    const Case cases[] = {
        {"sub", "", {{"streamName", "sub"}}},
        {"", "rtsp://h/2", {{"url", "rtsp://h/2"}}},
        {"sub", "rtsp://h/2", {{"streamName", "sub"}, {"url", "rtsp://h/2"}}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.streamName) + "|" + c.url);
        EXPECT_EQ(changeStreamRequest(1, c.streamName, c.url).parameters, c.parameters);
    }
}

TEST(KeepAliveRequest, HasNoParameters) {
    EXPECT_TRUE(keepAliveRequest().parameters.empty());
}

}  // namespace
}  // namespace quorvel::ryx
