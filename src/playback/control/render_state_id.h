#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quorvel::renderstate {

// Which render state a render controller is in.
enum RenderStateId : int32_t { Invalid = 0, Idle = 1, Playing = 2, Stepping = 3 };

// "Invalid", "Idle", "Playing", "Stepping"; any other value as its number.
std::string toText(RenderStateId id);
std::ostream& operator<<(std::ostream& out, RenderStateId id);

}  // namespace quorvel::renderstate
