/*
 * Runs hex bodies through the dispatcher and checks which handler operation is called, what record
 * arrives and what is logged. A table holds one good and one bad body for each dispatched type,
 * and two tests walk it with a fresh reader, handler and log capture per row. The remaining tests
 * look at parsed field values and at types that must be left untouched.
 */
#include "ryx/objects/ryx_dispatcher.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_object_types.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

using testing::bytesFromHex;

// Records which operation was called, and the record it was given.
class RecordingHandler : public RyxHandler {
public:
    // The dispatcher has no route to this operation or to handleSample. They still record their
    // calls, so that an unexpected one would show up in the list.
    void setUnblockCallback(const Delegate<void()>&) override { calls.push_back("unblock"); }
    bool handleSample(MediaSamplePtr) override {
        calls.push_back("sample");
        return true;
    }
    // The operations store copies because the dispatcher's record is a local that is gone once the
    // call returns.
    void handleSampleAck(const SampleAck& value) override {
        calls.push_back("sack");
        ack = value;
    }
    void handleAudioInfoHeader(const TrackAudioInfo& value) override {
        calls.push_back("ainf");
        audio = value;
    }
    void handleVideoInfoHeader(const TrackVideoInfo& value) override {
        calls.push_back("vinf");
        video = value;
    }
    void handleTrackHeader(const TrackDescription& value) override {
        calls.push_back("trak");
        track = value;
    }
    void handleSectionHeader(const SectionHeader& value) override {
        calls.push_back("ssec");
        section = value;
    }
    void handleControlMessage(const ControlMessage& value) override {
        calls.push_back("ctrl");
        control = value;
    }

    std::vector<std::string> calls;
    SampleAck ack;
    TrackAudioInfo audio;
    TrackVideoInfo video;
    TrackDescription track;
    SectionHeader section;
    ControlMessage control;
};

// `operation` must match the string the handler pushes for that type, and `recordName` the name at
// the end of the log message, which is not always the C++ record's own name.
struct TypeCase {
    uint32_t type;
    const char* operation;
    const char* goodBody;
    const char* badBody;
    const char* recordName;
};

// The order of the rows matters: HandlerSeesTheParsedRecord takes row 0 as the control message and
// row 5 as the track header. Some bad bodies are simply cut short, such as the ack with 2 bytes
// instead of 4. The control message keeps its length and changes a single byte, 01 to 05, just
// before the last one.
const TypeCase kTypes[] = {
    {objecttype::kControlMessage, "ctrl", "00 01 00 05 00 02 00 00 00 01 00 01 6B 00 01 76",
     "00 01 00 05 00 02 00 00 00 01 00 01 6B 00 05 76", "quorvel::ryx::ControlMessage"},
    {objecttype::kSampleAck, "sack", "00 00 00 05", "00 05", "quorvel::ryx::SampleAck"},
    {objecttype::kSectionHeader, "ssec", "00 01 00 02 00 00", "00 01 00 02 00 03 41",
     "quorvel::ryx::SectionHeader"},
    {objecttype::kAudioInfo, "ainf", "00 01 01 10 00 00 1F 40", "00 01 01 10 00 00",
     "quorvel::tkx::AudioInfoHeader"},
    {objecttype::kVideoInfo, "vinf", "00 02 00 00 00 00 07 80 00 00 04 38",
     "00 02 00 00 00 00 07 80", "quorvel::tkx::VideoInfoHeader"},
    {objecttype::kTrackHeader, "trak",
     "00 03 01 03 00 01 5F 90 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     " 00 00 00 00 00 00 00 00 00 01 00 02 AA BB",
     "00 03 01 03 00 01 5F 90 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     " 00 00 00 00 00 00 00 00 00 11",
     "quorvel::tkx::TrackHeader"},
};

TEST(RyxDispatcherTest, EachTypeReachesItsOperationOnce) {
    for (const TypeCase& c : kTypes) {
        const std::vector<uint8_t> body = bytesFromHex(c.goodBody);
        BigEndianReader reader(body);
        RecordingHandler handler;
        testing::LogCapture capture("ryxconn");
        EXPECT_TRUE(dispatchObjectOfType(c.type, reader, handler)) << c.operation;
        // Comparing the whole list catches a second call or a call to another operation, not just
        // a missing one.
        EXPECT_EQ(handler.calls, std::vector<std::string>{c.operation});
        EXPECT_TRUE(capture.lines().empty()) << c.operation;
    }
}

TEST(RyxDispatcherTest, BodyThatDoesNotParseIsDroppedWithItsRecordName) {
    for (const TypeCase& c : kTypes) {
        const std::vector<uint8_t> body = bytesFromHex(c.badBody);
        BigEndianReader reader(body);
        RecordingHandler handler;
        testing::LogCapture capture("ryxconn");
        // The type is known, so the result is true even though the body is dropped. The failure
        // shows only in the log and in the absence of a handler call.
        EXPECT_TRUE(dispatchObjectOfType(c.type, reader, handler)) << c.operation;
        EXPECT_TRUE(handler.calls.empty()) << c.operation;
        const auto lines = capture.lines();
        // This has to be an ASSERT because lines[0] is read next, which would be out of range on
        // an empty capture.
        ASSERT_EQ(lines.size(), 1u) << c.operation;
        EXPECT_EQ(lines[0].level, log::Notice);
        EXPECT_EQ(lines[0].text,
                  std::string("Failed to deserialize message of type ") + c.recordName);
    }
}

TEST(RyxDispatcherTest, HandlerSeesTheParsedRecord) {
    const std::vector<uint8_t> body = bytesFromHex(kTypes[5].goodBody);
    BigEndianReader reader(body);
    RecordingHandler handler;
    dispatchObject<TrackDescription>(reader, handler);
    // The leading 00 03 of the body arrives as `first`, and 00 01 5F 90 is 0x15F90, or 90000, the
    // clock rate. The closing AA BB forms the single configuration entry.
    EXPECT_EQ(handler.track.first, 3);
    EXPECT_EQ(handler.track.second.clockRate, 90000u);
    EXPECT_EQ(handler.track.second.configuration,
              (std::vector<std::vector<uint8_t>>{{0xAA, 0xBB}}));

    // The same handler can serve again because each record type is stored in its own member.
    const std::vector<uint8_t> controlBody = bytesFromHex(kTypes[0].goodBody);
    BigEndianReader controlReader(controlBody);
    dispatchObject<ControlMessage>(controlReader, handler);
    EXPECT_EQ(handler.control.kind, 1u);
    EXPECT_EQ(handler.control.code, 5u);
    EXPECT_EQ(handler.control.sequence, 2u);
    EXPECT_EQ(handler.control.parameters.at("k"), "v");
}

TEST(RyxDispatcherTest, TypesWithoutAnOperationAreNotDispatched) {
    // The first two are named types that the dispatcher leaves to others; the last two stand for
    // codes it does not know. All four must take the default branch.
    const uint32_t types[] = {objecttype::kSample, objecttype::kNoop, 0, 0x41424344};
    for (uint32_t type : types) {
        // The body is not empty, so even a one-byte read would lower remaining() from 8 and be
        // noticed.
        const std::vector<uint8_t> body = bytesFromHex("00 00 00 05 00 00 00 07");
        BigEndianReader reader(body);
        RecordingHandler handler;
        testing::LogCapture capture("ryxconn");
        EXPECT_FALSE(dispatchObjectOfType(type, reader, handler)) << type;
        EXPECT_TRUE(handler.calls.empty()) << type;
        EXPECT_EQ(reader.remaining(), body.size()) << type << ": nothing is read";
        EXPECT_TRUE(capture.lines().empty()) << type;
    }
}

}  // namespace
}  // namespace quorvel::ryx
