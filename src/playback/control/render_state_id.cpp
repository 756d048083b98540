/*
 * Turns a render state id into text; a value that matches no case leaves the switch and comes out
 * as its number, so 7 gives "7".
 */
#include "playback/control/render_state_id.h"

#include <ostream>

namespace quorvel::renderstate {

std::string toText(RenderStateId id) {
    switch (id) {
        case Invalid:
            return "Invalid";
        case Idle:
            return "Idle";
        case Playing:
            return "Playing";
        case Stepping:
            return "Stepping";
    }
    return std::to_string(static_cast<int32_t>(id));
}

std::ostream& operator<<(std::ostream& out, RenderStateId id) {
    return out << toText(id);
}

}  // namespace quorvel::renderstate
