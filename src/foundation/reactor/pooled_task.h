#pragma once

#include <cstddef>
#include <utility>

#include "foundation/reactor/handler_memory.h"

namespace quorvel {

// The process-wide memory for the bodies of PooledTask: fixed blocks on one free
// list with a cap, taken and given back on any thread. Never destroyed, so a task
// released during static destruction still has somewhere to go.
HandlerMemory& pooledTaskMemory();

// A callable whose copies std::function makes in pooledTaskMemory() instead of
// with the global operator new. std::function keeps a callable inline only when it
// is trivially copyable and at most 16 bytes; anything else (a weak_ptr capture,
// a pointer and a member pointer) goes to the heap at every copy. Wrap a task that
// is bound once and posted by copy again and again:
//
//     passTask_ = PooledTask([weak] { run(weak); });
//     executor.post(passTask_);  // the copy's body is a recycled block
//
// Copies, moves and destruction are the wrapped callable's own; a callable larger
// than a block still works, from the heap.
template <typename F>
class PooledTask : public F {
public:
    static_assert(alignof(F) <= alignof(std::max_align_t), "blocks are max_align_t aligned");

    explicit PooledTask(F function) : F(std::move(function)) {}

    static void* operator new(std::size_t size) { return pooledTaskMemory().allocate(size); }
    static void operator delete(void* pointer, std::size_t size) noexcept {
        pooledTaskMemory().deallocate(pointer, size);
    }
};

template <typename F>
PooledTask(F) -> PooledTask<F>;

}  // namespace quorvel
