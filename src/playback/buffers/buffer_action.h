#pragma once

#include <cstdint>
#include <iosfwd>

namespace quorvel {

namespace bufferaction {
// What a buffer strategy tells a track to do with an incoming sample.
enum BufferAction : int32_t { Queue = 0, Block = 1, Discard = 2 };
// "Queue", "Block", "Discard"; any other value as its number.
std::ostream& operator<<(std::ostream& out, BufferAction action);
}  // namespace bufferaction

}  // namespace quorvel
