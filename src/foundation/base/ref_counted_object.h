#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include "foundation/base/delegate.h"

namespace quorvel {

// An intrusively counted object that is handed back, not deleted: when the count
// drops to 0, releaseHandler gets the object on whichever thread let go last.
// T derives from RefCountedObject<T>.
template <typename T>
class RefCountedObject {
public:
    std::atomic<uint32_t> refCount{0};
    Delegate<void(T*)> releaseHandler;

    friend void intrusive_ptr_add_ref(T* object) {
        object->refCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(T* object) {
        if (object->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            object->releaseHandler(object);
        }
    }
};

// Copying adds one reference, destroying or resetting drops one.
template <typename T>
using RefCountedObjectPtr = boost::intrusive_ptr<T>;

}  // namespace quorvel
