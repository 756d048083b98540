/*
 * Runs messages that differ in kind, code and sequence through the notification filter and
 * compares the code it returns.
 */
#include "clients/control/device_notification.h"

#include <gtest/gtest.h>

namespace quorvel::ryx {
namespace {

TEST(DeviceNotificationCode, RecognisesOnlyTheDevicesNotificationsWhateverTheirSequence) {
    struct Case {
        uint32_t kind;
        uint32_t code;
        uint32_t sequence;
        std::optional<ControlCode> expected;
    };
    // Kind 3 and code 102 name nothing in the enums. 100 + 65536 has the low 16 bits of
    // LiveStatus, so it shows that the whole 32-bit code is compared.
    const Case cases[] = {
        {2, 100, 0, ControlCode::LiveStatus},
        {2, 101, 77, ControlCode::NoMoreData},
        {2, 103, 5, ControlCode::Timeout},
        {2, 1, 0, std::nullopt},
        {2, 102, 0, std::nullopt},
        {2, 200, 0, std::nullopt},
        {0, 100, 0, std::nullopt},
        {1, 101, 0, std::nullopt},
        {3, 100, 0, std::nullopt},
        {2, 100 + 65536, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the failing row by kind and code, such as "2/102".
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.code));
        ControlMessage message;
        message.kind = c.kind;
        message.code = c.code;
        message.sequence = c.sequence;
        EXPECT_EQ(deviceNotificationCode(message), c.expected);
    }
}

}  // namespace
}  // namespace quorvel::ryx
