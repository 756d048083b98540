/*
 * Drives a matcher by numbering messages and then offering it hand-made responses. Besides the
 * returned flags, the tests watch the counter and the wait, since a match depends on both the
 * awaited code and the latest sequence.
 */
#include "clients/control/response_matcher.h"

#include <gtest/gtest.h>

#include "clients/control/keep_alive_request.h"

namespace quorvel::ryx {
namespace {

// The kind defaults to a response; the table below also passes 0 for a request and 2 for a
// notification. The status of 3 shows that a match does not depend on success.
ControlMessage response(uint32_t code, uint32_t sequence, uint32_t kind = 1) {
    ControlMessage message;
    message.code = code;
    message.kind = kind;
    message.sequence = sequence;
    message.status = 3;
    return message;
}

TEST(ResponseMatcher, NumbersMessagesFromOneAndKeepAlivesStandOutside) {
    ResponseMatcher matcher(ControlCode::StartStream);
    EXPECT_EQ(matcher.numberMessage(ControlCode::StartStream), 1u);
    EXPECT_EQ(matcher.numberMessage(ControlCode::StartStream), 2u);
    EXPECT_EQ(matcher.numberMessage(ControlCode::StartStream), 3u);
    // Building a keep-alive leaves the matcher alone: its sequence is 0, and the next numbered
    // message still gets 4.
    EXPECT_EQ(keepAliveRequest().sequence, 0u);
    EXPECT_EQ(matcher.counter(), 3u);
    EXPECT_EQ(matcher.numberMessage(ControlCode::StartStream), 4u);
}

TEST(ResponseMatcher, TakesOnlyTheFirstResponseOfTheAwaitedCodeToTheLatestRequest) {
    struct Case {
        const char* name;
        ControlMessage message;
        bool taken;
    };
    // Three StartStream requests were sent: 1, 2, 3.
    const Case cases[] = {
        {"response to the latest request", response(1, 3), true},
        {"response to an earlier request", response(1, 2), false},
        {"response from the future", response(1, 4), false},
        {"another code with the latest sequence", response(4, 3), false},
        {"keep-alive response", response(5, 0), false},
        {"notification with the awaited code", response(1, 3, 2), false},
        {"request with the awaited code", response(1, 3, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A taken response ends the wait, so each case needs a matcher of its own.
        ResponseMatcher matcher(ControlCode::StartStream);
        for (int i = 0; i < 3; ++i) {
            matcher.numberMessage(ControlCode::StartStream);
        }
        EXPECT_EQ(matcher.takeResponse(c.message), c.taken);
    }
}

TEST(ResponseMatcher, IgnoresADuplicateResponse) {
    ResponseMatcher matcher(ControlCode::StartBackchannel);
    matcher.numberMessage(ControlCode::StartBackchannel);
    EXPECT_TRUE(matcher.takeResponse(response(6, 1)));
    EXPECT_FALSE(matcher.takeResponse(response(6, 1)));
    EXPECT_FALSE(matcher.awaitingResponse());
}

TEST(ResponseMatcher, ARequestOfAnotherCodeEndsTheWait) {
    ResponseMatcher matcher(ControlCode::StartStream);
    matcher.numberMessage(ControlCode::StartStream);
    // ChangeStream takes sequence 2 and clears the wait for 1, so the late answer to 1 and both
    // responses carrying 2 are refused.
    EXPECT_EQ(matcher.numberMessage(ControlCode::ChangeStream), 2u);
    EXPECT_FALSE(matcher.takeResponse(response(1, 1)));
    EXPECT_FALSE(matcher.takeResponse(response(1, 2)));
    EXPECT_FALSE(matcher.takeResponse(response(4, 2)));
}

TEST(ResponseMatcher, KeepsMatchingWhenTheCounterOutgrowsTheSixteenWireBits) {
    ResponseMatcher matcher(ControlCode::StartStream);
    // These calls bring the counter to 65536, whose low 16 bits are 0. The next request is 65537,
    // with low bits 1, so a response with 0 belongs to the request before it.
    for (int i = 0; i < 65536; ++i) {
        matcher.numberMessage(ControlCode::StartStream);
    }
    ASSERT_EQ(matcher.numberMessage(ControlCode::StartStream), 65537u);
    // The device echoes the low 16 bits it received.
    EXPECT_FALSE(matcher.takeResponse(response(1, 0)));
    EXPECT_TRUE(matcher.takeResponse(response(1, 1)));
}

}  // namespace
}  // namespace quorvel::ryx
