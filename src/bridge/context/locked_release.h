#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "foundation/reactor/reactor.h"

namespace quorvel {

// A holder of `object` whose last copy lets go of it under the reactor lock, for
// reactor-only natives handed to the host: the host's last holder may be a
// finalizer on a thread of its own, and the object's destructor touches what the
// reactor thread owns (sockets, timers, observers of other objects). The lock is
// recursive, so a last copy dropped on the reactor thread or by a host thread
// already holding it goes through at once. A thread that drops the last copy must
// hold no lock the reactor thread may wait on.
template <typename T>
std::shared_ptr<T> releasedUnderReactorLock(std::shared_ptr<Reactor> reactor,
                                            std::shared_ptr<T> object) {
    T* const raw = object.get();
    return std::shared_ptr<T>(
        raw, [reactor = std::move(reactor), object = std::move(object)](T*) mutable {
            const std::lock_guard lock(*reactor);
            object.reset();
        });
}

}  // namespace quorvel
