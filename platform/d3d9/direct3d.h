#pragma once

#include "platform/d3d9/direct3d9.h"

namespace quorvel::d3d9 {

// The process-wide Direct3D object, made on the first call of instance() (thread-safe).
// Here it is the software Direct3D 9Ex, which draws into memory; its devices made by
// CreateDeviceEx share textures, those made by CreateDevice do not.
class Direct3d {
public:
    static Direct3d& instance();

    Direct3d(const Direct3d&) = delete;
    Direct3d& operator=(const Direct3d&) = delete;

    // An added reference the caller releases.
    IDirect3D9* get() const;
    // Borrowed; callers that keep it add their own reference. Null when the system has
    // no Direct3D 9Ex.
    IDirect3D9Ex* direct3d9Ex() const { return direct3d9Ex_; }
    bool isEx() const { return direct3d9Ex_ != nullptr; }

private:
    Direct3d();

    IDirect3D9* direct3d9_;
    IDirect3D9Ex* direct3d9Ex_;
};

}  // namespace quorvel::d3d9
