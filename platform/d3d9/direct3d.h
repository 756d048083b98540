#pragma once

#include "platform/d3d9/direct3d9.h"

namespace quorvel::d3d9 {

// The process-wide Direct3D object, made on the first call of instance() (thread-safe).
// This system has no Direct3D 9Ex, so direct3d9Ex() is null: every caller takes its
// "not available" path.
class Direct3d {
public:
    static Direct3d& instance();

    Direct3d(const Direct3d&) = delete;
    Direct3d& operator=(const Direct3d&) = delete;

    // Borrowed; callers that keep it add their own reference.
    IDirect3D9Ex* direct3d9Ex() const { return direct3d9Ex_; }

private:
    Direct3d() = default;

    IDirect3D9Ex* direct3d9Ex_ = nullptr;
};

}  // namespace quorvel::d3d9
