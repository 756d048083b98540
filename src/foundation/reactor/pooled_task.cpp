#include "foundation/reactor/pooled_task.h"

namespace quorvel {

HandlerMemory& pooledTaskMemory() {
    // Deliberately never destroyed: tasks held by other statics may be released
    // after this function's own statics are gone. Its free blocks stay reachable.
    static HandlerMemory* const memory = new HandlerMemory;
    return *memory;
}

}  // namespace quorvel
