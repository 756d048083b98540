/*
 * Gives log lines and test output a readable decision; the enum's fixed int32_t base makes casting
 * an unknown number to it valid.
 */
#include "playback/buffers/buffer_action.h"

#include <ostream>

namespace quorvel::bufferaction {

std::ostream& operator<<(std::ostream& out, BufferAction action) {
    switch (action) {
        case Queue:
            return out << "Queue";
        case Block:
            return out << "Block";
        case Discard:
            return out << "Discard";
    }
    return out << static_cast<int32_t>(action);
}

}  // namespace quorvel::bufferaction
