#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// The RFC 6455 frame layout: headers written and read, payload masking.
namespace quorvel::websocket {

enum Opcode : uint8_t {
    ContinuationFrame = 0x0,
    TextFrame = 0x1,
    BinaryFrame = 0x2,
    CloseFrame = 0x8,
    PingFrame = 0x9,
    PongFrame = 0xA,
};

constexpr uint8_t kFinBit = 0x80;
// Meaningful only under a negotiated extension, and this side negotiates none.
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kOpcodeMask = 0x0F;
constexpr uint8_t kControlBit = 0x08;
constexpr size_t kMaskKeySize = 4;
constexpr size_t kMaxHeaderSize = 14;
// Control frames always use the 7-bit length.
constexpr size_t kMaxControlPayload = 125;
// The 64-bit length keeps its top bit clear.
constexpr uint64_t kMaxFrameLength = std::numeric_limits<uint64_t>::max() >> 1;

// Writes the header of a frame: `firstByte` (FIN and opcode), the length in its
// shortest form, then the key when `maskKey` is not null. `out` holds at least
// kMaxHeaderSize bytes. Returns the header size (2 to 14).
size_t writeFrameHeader(uint8_t* out, uint8_t firstByte, uint64_t payloadLength,
                        const uint8_t* maskKey);

struct FrameHeader {
    bool fin = false;
    uint8_t reservedBits = 0;
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t payloadLength = 0;
    uint8_t maskKey[kMaskKeySize] = {};
    size_t size = 0;
};

// Bytes the header at `data` takes, as far as the `available` bytes tell: 2 until
// the second byte is there.
size_t frameHeaderSize(const uint8_t* data, size_t available);
// Reads a header of which frameHeaderSize(data, n) bytes are present.
FrameHeader readFrameHeader(const uint8_t* data);

// Why a peer may not send a frame with `header`, or nullptr when it may. A server's
// frames come unmasked (`fromServer`); `messageOpen` says a data message has had
// frames without FIN, so the next data frame must continue it.
const char* frameHeaderFault(const FrameHeader& header, bool fromServer, bool messageOpen);

// Copies `length` bytes, each XORed with key byte (keyIndex + i) mod 4, a machine
// word or more at a time. `destination` may equal `source`. Returns the key index
// after.
size_t maskCopy(uint8_t* destination, const uint8_t* source, size_t length, const uint8_t* maskKey,
                size_t keyIndex);
inline size_t maskInPlace(uint8_t* data, size_t length, const uint8_t* maskKey, size_t keyIndex) {
    return maskCopy(data, data, length, maskKey, keyIndex);
}

}  // namespace quorvel::websocket
