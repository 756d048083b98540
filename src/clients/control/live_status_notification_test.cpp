/*
 * Runs readLiveStatus on hand-built messages. A table pairs parameters with the expected report,
 * and a second test reads a bad message and then a good one to show that a failure does not carry
 * over. Only the second test captures the log, since it also checks which key the line names.
 */
#include "clients/control/live_status_notification.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

// The reader does not check code or kind, so these two numbers matter only for the text of the log
// line.
ControlMessage liveStatus(std::map<std::string, std::string> parameters) {
    ControlMessage message;
    message.code = 100;
    message.kind = 2;
    message.parameters = std::move(parameters);
    return message;
}

struct LiveStatusCase {
    const char* name;
    std::map<std::string, std::string> parameters;
    // nullopt stands for a dropped message, which differs from the all-zero report that absent
    // parameters give.
    std::optional<LiveStatusReport> report;
};

TEST(ReadLiveStatus, YieldsTheDevicesValuesOrNothingForANonNumber) {
    // 4294967296 is 2^32: cut to 32 bits it would become 0 and read as not live, so that case
    // shows that overflow is refused and not truncated. An empty liveTime fails as well, although
    // an absent one reads as 0.
    const LiveStatusCase cases[] = {
        {"absent parameters", {}, LiveStatusReport{false, Time()}},
        {"live",
         {{"isLive", "1"}, {"liveTime", "1577836800000000"}},
         LiveStatusReport{true, Time(1577836800000000ULL)}},
        {"any non-zero is live", {{"isLive", "2"}}, LiveStatusReport{true, Time()}},
        {"negative is live", {{"isLive", "-1"}}, LiveStatusReport{true, Time()}},
        {"zero is not live",
         {{"isLive", "0"}, {"liveTime", "5"}},
         LiveStatusReport{false, Time(5)}},
        {"isLive as a word", {{"isLive", "yes"}}, std::nullopt},
        {"isLive overflowing 32 bits", {{"isLive", "4294967296"}}, std::nullopt},
        {"liveTime with trailing junk", {{"isLive", "1"}, {"liveTime", "15778368s"}}, std::nullopt},
        {"liveTime empty", {{"liveTime", ""}}, std::nullopt},
    };
    const Logger logger("livestatustest");
    for (const LiveStatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readLiveStatus(liveStatus(c.parameters), logger, "(cam/s)"), c.report);
    }
}

TEST(ReadLiveStatus, AMalformedMessageIsDroppedAndTheNextOneIsRead) {
    testing::LogCapture capture("livestatustest");
    const Logger logger("livestatustest");
    // The leading space alone makes the first liveTime malformed; the second message is the same
    // without it.
    const ControlMessage stream[] = {
        liveStatus({{"isLive", "1"}, {"liveTime", " 100"}}),
        liveStatus({{"isLive", "1"}, {"liveTime", "100"}}),
    };
    std::vector<LiveStatusReport> read;
    for (const ControlMessage& message : stream) {
        if (const auto report = readLiveStatus(message, logger, "(cam/s)")) {
            read.push_back(*report);
        }
    }
    EXPECT_EQ(read, (std::vector<LiveStatusReport>{LiveStatusReport{true, Time(100)}}));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines().front().text.find("parameter \"liveTime\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::ryx
