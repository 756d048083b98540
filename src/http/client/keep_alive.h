#pragma once

#include <memory>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"

namespace quorvel {

// Keeps `object` alive until a later turn of the reactor: a task that only holds
// it is posted under a token that dies at once, so the reactor drops the task, and
// the reference, without running it. Lets a handler called from inside `object`
// release the last other reference safely.
inline void keepAliveUntilNextTurn(Reactor& reactor, std::shared_ptr<void> object) {
    const AsyncHandle expired;
    reactor.post(expired, [held = std::move(object)] {});
}

}  // namespace quorvel
