#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel::d3d9 {

// Counts every reference-counted object of the stand-in that is alive.
std::atomic<int64_t>& liveObjectCounter();

// The reference count of one stand-in object: made with one reference, deleted when
// the last goes.
template <class Interface>
class RefCounted : public Interface {
public:
    RefCounted() { liveObjectCounter().fetch_add(1); }
    virtual ~RefCounted() { liveObjectCounter().fetch_sub(1); }
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    uint32_t AddRef() override { return count_.fetch_add(1) + 1; }
    uint32_t Release() override {
        const uint32_t left = count_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<uint32_t> count_{1};
};

}  // namespace quorvel::d3d9
