/*
 * Runs both mappings over one table of raw status numbers, so their single difference, status 5,
 * stands out beside the rows where they agree.
 */
#include "clients/control/start_refusal.h"

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

TEST(StartRefusal, EachStatusEndsTheStreamOrReportsItsError) {
    const StartRefusal endOfStream{true, streamerror::NoError};
    const StartRefusal senderError{false, streamerror::SenderError};
    // 65536 + 3 has the same low 16 bits as 3 but is a SenderError, which shows that the status is
    // compared in full width and not cut down.
    const struct {
        uint32_t status;
        StartRefusal stream;
        StartRefusal backchannel;
    } cases[] = {
        {1, senderError, senderError},
        {2, senderError, senderError},
        {3, endOfStream, endOfStream},
        {4, senderError, senderError},
        {5, {false, streamerror::NotAuthorized}, senderError},
        {6, senderError, senderError},
        {7, {false, streamerror::StreamLimitReached}, {false, streamerror::StreamLimitReached}},
        {9, senderError, senderError},
        {65536 + 3, senderError, senderError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(streamStartRefusal(c.status), c.stream);
        EXPECT_EQ(backchannelStartRefusal(c.status), c.backchannel);
    }
}

}  // namespace
}  // namespace quorvel::ryx
