/*
 * Checks the dump's exact layout for a short buffer with an unprintable byte, for one longer than
 * the 16-byte limit and for an empty one.
 */
#include "p2p/sctp/sctp_trace_dump.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(SctpTraceDumpTest, ShowsAtMostSixteenBytesAsHexAndCharacters) {
    // Three bytes are shown in the first case, so 13 of the 16 places are blank, three characters
    // each. The explicit lengths fix how many bytes are dumped.
    const std::string padding(13 * 3, ' ');
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {std::string("A\x01z", 3), "\n41 01 7a " + padding + " A.z\n"},
        {std::string(20, 'q'), "\n" +
                                   [] {
                                       std::string hex;
                                       for (int i = 0; i < 16; ++i) {
                                           hex += "71 ";
                                       }
                                       return hex;
                                   }() +
                                   " " + std::string(16, 'q') + "\n"},
        {std::string(), "\n" + std::string(16 * 3, ' ') + " \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sctpTraceDump(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

}  // namespace
}  // namespace quorvel
