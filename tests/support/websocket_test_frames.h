#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// RFC 6455 frames written and read independently of the engine's own framing, for
// scripting a peer and checking what the engine wrote.
namespace quorvel::testing {

struct TestFrame {
    bool fin = true;
    int opcode = 0;
    bool masked = false;
    std::string payload;
};

// One frame; with `masked`, the payload is masked with `key` (big-endian bytes).
std::string encodeFrame(int opcode, std::string_view payload, bool fin = true, bool masked = false,
                        uint32_t key = 0x37FA213D);

// Splits complete frames off the front of `bytes`, unmasked; a trailing partial frame
// is left in `bytes`.
std::vector<TestFrame> decodeFrames(std::string& bytes);

// `count` bytes of a repeating, position-dependent pattern.
std::string patternBytes(size_t count, unsigned seed = 1);

}  // namespace quorvel::testing
