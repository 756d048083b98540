/*
 * Writes and reads WebSocket frames byte by byte, and makes repeatable payloads for them. Encoder
 * and decoder follow the same layout: two header bytes, a longer length if needed, the mask key if
 * there is one, then the payload. The decoder keeps no state between calls; a partial frame waits
 * in the caller's buffer, to which the next received bytes must be appended.
 */
#include "tests/support/websocket_test_frames.h"

namespace quorvel::testing {

std::string encodeFrame(int opcode, std::string_view payload, bool fin, bool masked, uint32_t key) {
    std::string frame;
    // The top bit marks the last fragment and the low four hold the opcode: a final frame with
    // opcode 1 starts with 0x81.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    const uint64_t length = payload.size();
    // Lengths up to 125 fit in the second byte. 126 is written as the marker 126 and the bytes
    // 0x00 0x7E; 65536 needs the marker 127 and eight bytes, highest first.
    if (length < 126) {
        frame.push_back(static_cast<char>(maskBit | static_cast<char>(length)));
    } else if (length < 65536) {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>(length >> shift));
        }
    }
    const char keyBytes[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                              static_cast<char>(key >> 8), static_cast<char>(key)};
    if (masked) {
        frame.append(keyBytes, 4);
    }
    for (size_t i = 0; i < payload.size(); ++i) {
        frame.push_back(masked ? static_cast<char>(payload[i] ^ keyBytes[i % 4]) : payload[i]);
    }
    return frame;
}

std::vector<TestFrame> decodeFrames(std::string& bytes) {
    std::vector<TestFrame> frames;
    size_t position = 0;
    for (;;) {
        // Reads relative to the current frame, since position is captured by reference.
        const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(bytes[position + i]); };
        const size_t available = bytes.size() - position;
        if (available < 2) {
            break;
        }
        size_t header = 2;
        uint64_t length = byteAt(1) & 0x7F;
        if (length == 126) {
            header = 4;
        } else if (length == 127) {
            header = 10;
        }
        const bool masked = (byteAt(1) & 0x80) != 0;
        const size_t keyAt = header;
        if (masked) {
            header += 4;
        }
        // Nothing past the second byte has been read yet: the longer length and the key must have
        // arrived first.
        if (available < header) {
            break;
        }
        if (length == 126) {
            length = (uint64_t{byteAt(2)} << 8) | byteAt(3);
        } else if (length == 127) {
            length = 0;
            for (size_t i = 2; i < 10; ++i) {
                length = (length << 8) | byteAt(i);
            }
        }
        // Subtracting cannot wrap, as available is at least header here, whereas header + length
        // could overflow for a huge 64-bit length.
        if (available - header < length) {
            break;
        }
        TestFrame frame;
        frame.fin = (byteAt(0) & 0x80) != 0;
        frame.opcode = byteAt(0) & 0x0F;
        frame.masked = masked;
        frame.payload = bytes.substr(position + header, static_cast<size_t>(length));
        if (masked) {
            for (size_t i = 0; i < frame.payload.size(); ++i) {
                frame.payload[i] =
                    static_cast<char>(frame.payload[i] ^ bytes[position + keyAt + i % 4]);
            }
        }
        frames.push_back(std::move(frame));
        position += header + static_cast<size_t>(length);
    }
    // Drops all the decoded frames in one go; with none complete, position is 0 and the buffer
    // stays as it was.
    bytes.erase(0, position);
    return frames;
}

std::string patternBytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    // Unsigned arithmetic wraps, so the same seed gives the same bytes on every platform, and a
    // shorter result is a prefix of a longer one.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

}  // namespace quorvel::testing
