/*
 * Hands out one process-wide software Direct3D object through both the 9 and 9Ex pointers,
 * building it on first use; get() adds a reference.
 */
#include "platform/d3d9/direct3d.h"

#include "platform/d3d9/software_direct3d.h"

namespace quorvel::d3d9 {

namespace {

SoftwareDirect3d& softwareDirect3d() {
    static SoftwareDirect3d direct3d;
    return direct3d;
}

}  // namespace

Direct3d::Direct3d() : direct3d9_(&softwareDirect3d()), direct3d9Ex_(&softwareDirect3d()) {}

Direct3d& Direct3d::instance() {
    static Direct3d direct3d;
    return direct3d;
}

IDirect3D9* Direct3d::get() const {
    direct3d9_->AddRef();
    return direct3d9_;
}

}  // namespace quorvel::d3d9
