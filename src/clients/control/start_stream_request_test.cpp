/*
 * Checks the StartStream forms at two levels. The first tests compare the built messages: complete
 * parameter maps, so an extra key fails as well as a missing one, and then the fixed fields. The
 * last test writes a message to wire bytes and reads it back, to check the number and order of the
 * parameters there.
 */
#include "clients/control/start_stream_request.h"

#include <array>

#include <gtest/gtest.h>

#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/big_endian_writer.h"
#include "ryx/objects/ryx_object_writer.h"

namespace quorvel::ryx {
namespace {

using Parameters = std::map<std::string, std::string>;

// Appears in the expected maps as 1577836800000000, the microseconds from the start of 1970 to
// this date in UTC.
const Time kNewYear2020 = Time::fromDateTime(2020, 1, 1, 0, 0, 0, 0);

// Sets no limits and no token, so the optional parameters must be missing from what is built with
// it.
StreamRequestTarget plainTarget() {
    StreamRequestTarget target;
    target.cameraId = "cam-7";
    target.streamName = "main";
    target.cookie = 3;
    return target;
}

// Fills every optional field, so that each form can be checked with all the shared parameters
// present.
StreamRequestTarget fullTarget() {
    StreamRequestTarget target = plainTarget();
    // The cookie goes out in full, not in the 16 bits of a section header.
    target.cookie = 4294967295u;
    target.maxWidth = 1280;
    target.maxHeight = 720;
    target.authToken = "tok";
    return target;
}

struct StartCase {
    const char* name;
    ControlMessage message;
    Parameters parameters;
};

TEST(StartStreamRequest, EachFormCarriesExactlyItsParameters) {
    // One limit without the other shows that width and height are left out separately.
    StreamRequestTarget widthOnly = plainTarget();
    widthOnly.maxWidth = 640;
    // An empty stream name is still sent, as an empty value, unlike an empty token, which drops
    // its key.
    StreamRequestTarget unnamed = plainTarget();
    unnamed.streamName.clear();
    const StartCase cases[] = {
        {"recorded, nothing optional",
         recordedStartRequest(1, plainTarget(), kNewYear2020, dir::Forwards, false),
         {{"cameraId", "cam-7"},
          {"cookie", "3"},
          {"maxinflight", "32"},
          {"searchDir", "0"},
          {"startTime", "1577836800000000"},
          {"streamName", "main"}}},
        {"recorded strict backwards, every option",
         recordedStartRequest(1, fullTarget(), kNewYear2020, dir::Backwards, true),
         {{"authToken", "tok"},
          {"cameraId", "cam-7"},
          {"cookie", "4294967295"},
          {"isExport", "1"},
          {"maxHeight", "720"},
          {"maxWidth", "1280"},
          {"maxinflight", "32"},
          {"searchDir", "1"},
          {"startTime", "1577836800000000"},
          {"streamName", "main"}}},
        {"recorded, width limit only, empty stream name",
         recordedStartRequest(
             1,
             [&] {
                 // Works on a copy, so widthOnly keeps its name; the lambda is called on the spot
                 // to give the finished target.
                 StreamRequestTarget t = widthOnly;
                 t.streamName.clear();
                 return t;
             }(),
             kNewYear2020, dir::Forwards, false),
         {{"cameraId", "cam-7"},
          {"cookie", "3"},
          {"maxWidth", "640"},
          {"maxinflight", "32"},
          {"searchDir", "0"},
          {"startTime", "1577836800000000"},
          {"streamName", ""}}},
        {"I-frames, interval cut to whole seconds",
         iFrameStartRequest(1, plainTarget(), kNewYear2020, Duration::milliseconds(1500),
                            dir::Backwards),
         {{"cameraId", "cam-7"},
          {"cookie", "3"},
          {"dir", "1"},
          {"iframe", "1"},
          {"interval", "1"},
          {"maxinflight", "32"},
          {"startTime", "1577836800000000"},
          {"streamName", "main"}}},
        {"I-frames, every option",
         iFrameStartRequest(1, fullTarget(), kNewYear2020, Duration::seconds(10), dir::Forwards),
         {{"authToken", "tok"},
          {"cameraId", "cam-7"},
          {"cookie", "4294967295"},
          {"dir", "0"},
          {"iframe", "1"},
          {"interval", "10"},
          {"maxHeight", "720"},
          {"maxWidth", "1280"},
          {"maxinflight", "32"},
          {"startTime", "1577836800000000"},
          {"streamName", "main"}}},
        {"live, empty URL still sent",
         liveStartRequest(1, unnamed, ""),
         {{"cameraId", "cam-7"},
          {"cookie", "3"},
          {"maxinflight", "32"},
          {"startTime", "now"},
          {"streamName", ""},
          {"url", ""}}},
        {"live, every option",
         liveStartRequest(1, fullTarget(), "rtsp://10.0.0.5/live"),
         {{"authToken", "tok"},
          {"cameraId", "cam-7"},
          {"cookie", "4294967295"},
          {"maxHeight", "720"},
          {"maxWidth", "1280"},
          {"maxinflight", "32"},
          {"startTime", "now"},
          {"streamName", "main"},
          {"url", "rtsp://10.0.0.5/live"}}},
    };
    // The messages were built while the table was initialised, so a trace names the case but
    // covers only the comparison.
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.parameters, c.parameters);
    }
}

// The sequence of 9 differs from the 0 expected for kind and status, so a mix-up between these
// fields would show.
TEST(StartStreamRequest, EachFormIsARequestWithItsSequenceAndStatusOk) {
    const ControlMessage messages[] = {
        recordedStartRequest(9, plainTarget(), kNewYear2020, dir::Forwards, false),
        iFrameStartRequest(9, plainTarget(), kNewYear2020, Duration::seconds(2), dir::Forwards),
        liveStartRequest(9, plainTarget(), "rtsp://h/"),
    };
    for (const ControlMessage& message : messages) {
        EXPECT_EQ(message.code, 1u);
        EXPECT_EQ(message.kind, 0u);
        EXPECT_EQ(message.sequence, 9u);
        EXPECT_EQ(message.status, 0u);
    }
}

// With nothing optional set, the recorded form has its five shared parameters plus the search
// direction, hence six.
TEST(StartStreamRequest, PlainRecordedStartGoesOutWithSixParametersInKeyOrder) {
    const ControlMessage message =
        recordedStartRequest(1, plainTarget(), kNewYear2020, dir::Forwards, false);
    std::array<uint8_t, 512> wire{};
    BigEndianWriter writer(wire.data(), wire.data() + wire.size());
    const size_t length = writeControlMessage(writer, message);
    ASSERT_GT(length, 0u);

    // Bounded by the written length, so reading past the message cannot pick up the zero bytes
    // behind it.
    BigEndianReader reader(wire.data(), wire.data() + length);
    // Steps over the sixteen bytes in front of the parameter count.
    reader.skip(16);
    ASSERT_EQ(reader.readU16(), 6u);
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
        // Each parameter is a key followed by its value. The value is not compared here but must
        // still be read to reach the next key.
        keys.push_back(reader.readString());
        reader.readString();
    }
    // The order of the checks follows the reading: first that no read failed, then that six pairs
    // used up the message exactly.
    EXPECT_TRUE(reader.good());
    EXPECT_EQ(reader.remaining(), 0u);
    // The order comes from std::map, which sorts keys by their bytes, and not from the order in
    // which the builder sets them: it sets "streamName" second, yet it goes out last.
    EXPECT_EQ(keys, (std::vector<std::string>{"cameraId", "cookie", "maxinflight", "searchDir",
                                              "startTime", "streamName"}));
}

}  // namespace
}  // namespace quorvel::ryx
