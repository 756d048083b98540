// Device notifications on their way from the wire to a client: a malformed number
// costs that one message and nothing else.
#include <array>
#include <variant>

#include <gtest/gtest.h>

#include "clients/control/device_notification.h"
#include "clients/control/live_status_notification.h"
#include "clients/control/no_more_data_notification.h"
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/big_endian_writer.h"
#include "ryx/objects/ryx_dispatcher.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"
#include "tests/support/log_capture.h"

namespace quorvel::ryx {
namespace {

// Shared by the reader's logger and each test's LogCapture, so the lines counted are the ones
// written while reading notifications.
constexpr char kChannel[] = "receivednotificationstest";

using Report = std::variant<LiveStatusReport, NoMoreDataReport>;

// Reads notifications the way a client's handler does, keeping what it read.
class NotificationReader : public RyxHandler {
public:
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const SampleAck&) override {}
    void handleAudioInfoHeader(const TrackAudioInfo&) override {}
    void handleVideoInfoHeader(const TrackVideoInfo&) override {}
    void handleTrackHeader(const TrackDescription&) override {}
    void handleSectionHeader(const SectionHeader&) override {}
    void handleControlMessage(const ControlMessage& message) override {
        // A message without a notification code is treated as KeepAlive, which has no case of its
        // own here, so it lands in the default branch and is ignored.
        switch (deviceNotificationCode(message).value_or(ControlCode::KeepAlive)) {
            case ControlCode::LiveStatus:
                // An empty result adds nothing, so `reports` holds just the messages that could be
                // read, in the order they arrived.
                if (const auto report = readLiveStatus(message, logger_, "(cam/s)")) {
                    reports.emplace_back(*report);
                }
                break;
            case ControlCode::NoMoreData:
                if (const auto report = readNoMoreData(message, logger_, "(cam/s)")) {
                    reports.emplace_back(*report);
                }
                break;
            default:
                break;
        }
    }

    std::vector<Report> reports;

private:
    const Logger logger_{kChannel};
};

// Sets kind, code and parameters; the sequence and status keep the defaults of ControlMessage, as
// these tests do not look at them.
ControlMessage notification(ControlCode code, std::map<std::string, std::string> parameters) {
    ControlMessage message;
    message.kind = static_cast<uint32_t>(ControlKind::Notification);
    message.code = static_cast<uint32_t>(code);
    message.parameters = std::move(parameters);
    return message;
}

// Writes the message as a "ctrl" object and hands its body to the dispatcher, as a
// connection does with what it receives.
void receive(const ControlMessage& message, RyxHandler& handler) {
    std::array<uint8_t, 1024> wire{};
    BigEndianWriter writer(wire.data(), wire.data() + wire.size());
    const size_t length = writeControlMessage(writer, message);
    // The length counts the object header too, so it must exceed kObjectHeaderBytes for a body to
    // exist. A failed ASSERT leaves only this function: the calling test runs on and then fails on
    // its own expectations as well.
    ASSERT_GT(length, kObjectHeaderBytes);
    // The dispatcher is told the type separately, so the reader starts behind the header and ends
    // at the last written byte, not at the end of the buffer.
    BigEndianReader body(wire.data() + kObjectHeaderBytes, wire.data() + length);
    ASSERT_TRUE(dispatchObjectOfType(objecttype::kControlMessage, body, handler));
}

TEST(ReceivedNotifications, AMalformedNumberDropsOnlyItsMessageWithALineNamingTheParameter) {
    // Each text fails as a whole number in its own way: no characters, no digits, a sign alone, a
    // value beyond 64 bits, characters or blanks around the digits, a fraction, a hexadecimal
    // prefix.
    const char* const badValues[] = {
        "", "yes", "-", "+", "99999999999999999999", "12x", " 12", "12 ", "1.0", "0x1",
    };
    const struct {
        ControlCode code;
        const char* key;
    } parameters[] = {
        {ControlCode::LiveStatus, "isLive"},
        {ControlCode::LiveStatus, "liveTime"},
        {ControlCode::NoMoreData, "cookie"},
        {ControlCode::NoMoreData, "error"},
    };
    for (const auto& parameter : parameters) {
        for (const char* bad : badValues) {
            SCOPED_TRACE(std::string(parameter.key) + " = \"" + bad + "\"");
            // A new capture and a new reader for every pair keep the counts below from adding up
            // across iterations.
            testing::LogCapture capture(kChannel);
            NotificationReader reader;
            receive(notification(parameter.code, {{parameter.key, bad}}), reader);
            // Both kinds of well-formed message follow through the same reader, which shows that
            // the bad one leaves nothing behind that would spoil later messages.
            receive(notification(ControlCode::LiveStatus, {{"isLive", "1"}, {"liveTime", "9"}}),
                    reader);
            receive(notification(ControlCode::NoMoreData, {{"cookie", "4"}}), reader);

            // The bad message has no entry here. The NoMoreData message was sent without "error",
            // which reads as 0.
            EXPECT_EQ(reader.reports, (std::vector<Report>{LiveStatusReport{true, Time(9)},
                                                           NoMoreDataReport{4, 0}}));
            // One line in total also means that the two good messages logged nothing, the absent
            // "error" included.
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_NE(capture.lines().front().text.find(std::string("parameter \"") +
                                                        parameter.key + "\""),
                      std::string::npos)
                << capture.lines().front().text;
        }
    }
}

// The values lie just outside the range of their parameter: 2147483648 is 2^31, 4294967296 is 2^32
// and 9223372036854775808 is 2^63. "isLive" is thus held to the signed 32-bit range although it
// ends up as a bool, and "cookie" is unsigned, so -1 is refused.
TEST(ReceivedNotifications, OutOfRangeValuesAreDroppedPerType) {
    const struct {
        ControlCode code;
        const char* key;
        const char* value;
    } cases[] = {
        {ControlCode::LiveStatus, "isLive", "2147483648"},
        {ControlCode::LiveStatus, "isLive", "-2147483649"},
        {ControlCode::LiveStatus, "liveTime", "9223372036854775808"},
        {ControlCode::NoMoreData, "cookie", "4294967296"},
        {ControlCode::NoMoreData, "cookie", "-1"},
        {ControlCode::NoMoreData, "error", "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        testing::LogCapture capture(kChannel);
        NotificationReader reader;
        receive(notification(c.code, {{c.key, c.value}}), reader);
        EXPECT_TRUE(reader.reports.empty());
        EXPECT_EQ(capture.lines().size(), 1u);
    }
}

}  // namespace
}  // namespace quorvel::ryx
