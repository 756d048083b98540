/*
 * Encodes, decodes and checks RFC 6455 frame headers, and applies the payload mask. A reader first
 * asks frameHeaderSize how many bytes the header needs, calls readFrameHeader once they are there,
 * and passes the result to frameHeaderFault before acting on it. maskCopy works on payload in
 * pieces of any length, with the returned key index carrying the phase from one piece to the next.
 * The functions keep no state between calls.
 */
#include "http/websocket/websocket_frame.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::websocket {

// Writes the shortest length form that fits and returns the header size. `out` needs room for up
// to 2 + 8 + 4 = 14 bytes. A masked payload of 300 bytes gives length field 126, then 0x01 0x2C,
// then the key: 8 bytes in all. A null maskKey leaves the frame unmasked.
size_t writeFrameHeader(uint8_t* out, uint8_t firstByte, uint64_t payloadLength,
                        const uint8_t* maskKey) {
    const uint8_t maskBit = maskKey != nullptr ? kMaskBit : 0;
    out[0] = firstByte;
    size_t size = 2;
    if (payloadLength <= 125) {
        out[1] = static_cast<uint8_t>(maskBit | payloadLength);
    } else if (payloadLength <= 0xFFFF) {
        out[1] = maskBit | 126;
        out[2] = static_cast<uint8_t>(payloadLength >> 8);
        out[3] = static_cast<uint8_t>(payloadLength);
        size = 4;
    } else {
        out[1] = maskBit | 127;
        for (int i = 0; i < 8; ++i) {
            // Network byte order: the first pass shifts by 56 and writes the top byte, the last
            // shifts by 0.
            out[2 + i] = static_cast<uint8_t>(payloadLength >> (56 - 8 * i));
        }
        size = 10;
    }
    if (maskKey != nullptr) {
        std::memcpy(out + size, maskKey, kMaskKeySize);
        size += kMaskKeySize;
    }
    return size;
}

// With fewer than 2 bytes the length field is not readable yet, so the answer is a minimum; ask
// again once 2 bytes are there. From then on the result is final, between 2 and 14.
size_t frameHeaderSize(const uint8_t* data, size_t available) {
    if (available < 2) {
        return 2;
    }
    const uint8_t lengthField = data[1] & 0x7F;
    size_t size = 2;
    if (lengthField == 126) {
        size += 2;
    } else if (lengthField == 127) {
        size += 8;
    }
    if ((data[1] & kMaskBit) != 0) {
        size += kMaskKeySize;
    }
    return size;
}

// Does no bounds check: the caller must hold at least frameHeaderSize bytes.
FrameHeader readFrameHeader(const uint8_t* data) {
    FrameHeader header;
    header.fin = (data[0] & kFinBit) != 0;
    header.reservedBits = data[0] & kReservedBits;
    header.opcode = data[0] & kOpcodeMask;
    header.masked = (data[1] & kMaskBit) != 0;
    const uint8_t lengthField = data[1] & 0x7F;
    size_t position = 2;
    if (lengthField == 126) {
        header.payloadLength = (uint64_t{data[2]} << 8) | data[3];
        position = 4;
    } else if (lengthField == 127) {
        for (int i = 0; i < 8; ++i) {
            header.payloadLength = (header.payloadLength << 8) | data[2 + i];
        }
        position = 10;
    } else {
        header.payloadLength = lengthField;
    }
    if (header.masked) {
        std::memcpy(header.maskKey, data + position, kMaskKeySize);
        position += kMaskKeySize;
    }
    header.size = position;
    return header;
}

// Returns the text of the first broken rule, or null for an acceptable header. `messageOpen` says
// whether a fragmented data message still awaits its final frame.
const char* frameHeaderFault(const FrameHeader& header, bool fromServer, bool messageOpen) {
    if (header.reservedBits != 0) {
        return "reserved bits set without an extension";
    }
    const bool control = (header.opcode & kControlBit) != 0;
    if (header.opcode > PongFrame || (!control && header.opcode > BinaryFrame)) {
        return "reserved opcode";
    }
    if (fromServer && header.masked) {
        return "masked frame from the server";
    }
    if (header.payloadLength > kMaxFrameLength) {
        return "frame length over 2^63";
    }
    if (control) {
        if (!header.fin) {
            return "fragmented control frame";
        }
        // Control payloads are held whole and answered in one frame.
        if (header.payloadLength > kMaxControlPayload) {
            return "control frame over 125 bytes";
        }
        // Control frames leave before the continuation checks, since they may arrive between the
        // fragments of a message.
        return nullptr;
    }
    if (header.opcode == ContinuationFrame && !messageOpen) {
        return "continuation without an open message";
    }
    if (header.opcode != ContinuationFrame && messageOpen) {
        return "new message while a fragmented one is open";
    }
    return nullptr;
}

// XORs `length` bytes with the repeating key and returns the key index for the next piece:
// starting at 3, a piece of 6 bytes returns (3 + 6) % 4 = 1. The same call masks and unmasks.
// Destination may equal source, because each step loads its bytes before storing them.
size_t maskCopy(uint8_t* destination, const uint8_t* source, size_t length, const uint8_t* maskKey,
                size_t keyIndex) {
    // A word of eight key bytes starting at keyIndex stays in phase with the data,
    // since 8 is a multiple of the key size.
    uint8_t rotated[sizeof(uint64_t)];
    for (size_t i = 0; i < sizeof rotated; ++i) {
        rotated[i] = maskKey[(keyIndex + i) % kMaskKeySize];
    }
    uint64_t keyWord;
    std::memcpy(&keyWord, rotated, sizeof keyWord);

    size_t i = 0;
#if defined(__SSE2__)
    // Every x86-64 has SSE2: 64 bytes a step in four 16-byte registers.
    const __m128i keyLane = _mm_set1_epi64x(static_cast<long long>(keyWord));
    for (; i + 64 <= length; i += 64) {
        const auto* in = reinterpret_cast<const __m128i*>(source + i);
        auto* out = reinterpret_cast<__m128i*>(destination + i);
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(in), keyLane);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(in + 1), keyLane);
        const __m128i c = _mm_xor_si128(_mm_loadu_si128(in + 2), keyLane);
        const __m128i d = _mm_xor_si128(_mm_loadu_si128(in + 3), keyLane);
        _mm_storeu_si128(out, a);
        _mm_storeu_si128(out + 1, b);
        _mm_storeu_si128(out + 2, c);
        _mm_storeu_si128(out + 3, d);
    }
#endif
    for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
        uint64_t word;
        // memcpy allows unaligned addresses, and the same native byte order in data and key word
        // keeps each byte paired with its key byte.
        std::memcpy(&word, source + i, sizeof word);
        word ^= keyWord;
        std::memcpy(destination + i, &word, sizeof word);
    }
    // Handles the last 0 to 7 bytes. Here i starts at a multiple of 8, so the index into `rotated`
    // begins at 0, in phase.
    for (; i < length; ++i) {
        destination[i] = source[i] ^ rotated[i % sizeof rotated];
    }
    return (keyIndex + length) % kMaskKeySize;
}

}  // namespace quorvel::websocket
