/*
 * Checks the frame codec by comparing it with simpler ground truth. Masking is held against a
 * byte-at-a-time XOR and against itself run in pieces, where the returned key index carries the
 * state from one call to the next. Headers make a round trip: writeFrameHeader fills a buffer,
 * frameHeaderSize must agree on its size, and readFrameHeader must give back the same fields.
 */
#include "http/websocket/websocket_frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::websocket {
namespace {

TEST(WebSocketFrame, MaskCopyMatchesBytewiseMaskAtEveryLengthAndKeyPosition) {
    const uint8_t key[4] = {0xA1, 0x5C, 0x00, 0xFF};
    // With 83 bytes the lengths run past several 8-byte words and leave each possible tail, so
    // both the wide steps and the leftover bytes get used.
    std::vector<uint8_t> source(83);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (size_t length = 0; length <= source.size(); ++length) {
        for (size_t keyIndex = 0; keyIndex < 4; ++keyIndex) {
            // The extra byte is a guard: it must still hold 0xEE after the call.
            std::vector<uint8_t> out(length + 1, 0xEE);
            const size_t next = maskCopy(out.data(), source.data(), length, key, keyIndex);
            for (size_t i = 0; i < length; ++i) {
                ASSERT_EQ(out[i], source[i] ^ key[(keyIndex + i) % 4])
                    << "length " << length << " key index " << keyIndex << " byte " << i;
            }
            EXPECT_EQ(out[length], 0xEE) << "wrote past " << length;
            EXPECT_EQ(next, (keyIndex + length) % 4);
        }
    }
}

TEST(WebSocketFrame, MaskingInPiecesEqualsMaskingAtOnce) {
    const uint8_t key[4] = {1, 2, 3, 4};
    std::vector<uint8_t> whole(1000, 0x5A);
    std::vector<uint8_t> pieces = whole;
    maskInPlace(whole.data(), whole.size(), key, 0);
    size_t index = 0;
    size_t offset = 0;
    // The pieces add up to 1000. The 13-byte piece starts at key index 0 and returns 1, so the
    // longer ones after it begin in the middle of the key.
    for (size_t piece : {1u, 3u, 8u, 13u, 64u, 911u}) {
        index = maskInPlace(pieces.data() + offset, piece, key, index);
        offset += piece;
    }
    ASSERT_EQ(offset, whole.size());
    EXPECT_EQ(pieces, whole);
}

TEST(WebSocketFrame, HeaderSizeIsKnownOnlyOnceTheSecondByteIs) {
    const uint8_t header[] = {0x82, 0xFF};
    EXPECT_EQ(frameHeaderSize(header, 0), 2u);
    EXPECT_EQ(frameHeaderSize(header, 1), 2u);
    // 0xFF is the mask bit with length code 127: 2 bytes, 8 of length and 4 of key make 14. Below,
    // 0x7E is code 126 without a mask: 2 + 2.
    EXPECT_EQ(frameHeaderSize(header, 2), 14u);
    const uint8_t plain[] = {0x81, 0x7E};
    EXPECT_EQ(frameHeaderSize(plain, 2), 4u);
}

TEST(WebSocketFrame, HeadersReadBackAsWritten) {
    const uint8_t key[4] = {9, 8, 7, 6};
    // The values sit on both sides of each change of length form: 125 is the last 7-bit length,
    // 126 to 65535 take 16 bits, and from 65536 on 64 bits.
    for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 63) - 1}) {
        for (const uint8_t* maskKey : {static_cast<const uint8_t*>(nullptr), key}) {
            uint8_t buffer[kMaxHeaderSize];
            const size_t size = writeFrameHeader(buffer, kFinBit | BinaryFrame, length, maskKey);
            ASSERT_EQ(frameHeaderSize(buffer, size), size);
            const FrameHeader header = readFrameHeader(buffer);
            EXPECT_TRUE(header.fin);
            EXPECT_EQ(header.opcode, BinaryFrame);
            EXPECT_EQ(header.payloadLength, length);
            EXPECT_EQ(header.masked, maskKey != nullptr);
            EXPECT_EQ(header.size, size);
            if (maskKey != nullptr) {
                EXPECT_EQ(std::vector<uint8_t>(header.maskKey, header.maskKey + 4),
                          std::vector<uint8_t>(key, key + 4));
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::websocket
