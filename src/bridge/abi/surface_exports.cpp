// The host's Direct3D surface in the C ABI.
#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/native_context.h"
#include "bridge/surface/native_d3d_video_surface.h"
#include "present/d3d/d3d_render_pane.h"

using namespace quorvel;
using namespace quorvel::abi;

// Gives the opaque C handle its body. The surface is held by value, so deleting the handle
// destroys it.
struct tarvo_video_surface {
    NativeD3dVideoSurface surface;
};

namespace {

// Detects null only. Unlike a tarvo_shared cell, this handle carries no type to compare, so the
// caller must pass a live pointer obtained from _new.
NativeD3dVideoSurface& surfaceOf(tarvo_video_surface* surface) {
    return required(surface, "surface")->surface;
}

}  // namespace

extern "C" {

tarvo_status tarvo_video_surface_new(const tarvo_shared* context, int32_t width, int32_t height,
                                     int32_t adapter, int32_t textureFilter, int32_t maxAnisotropy,
                                     tarvo_video_surface** surface, char** message) {
    return guarded("tarvo_video_surface_new", message, [&] {
        // The out-pointer is checked before the allocation, which would otherwise have no owner.
        // It is assigned only once the constructor has succeeded, so after a failure it keeps its
        // old value. The cast turns a negative adapter into a large unsigned number: -1 arrives as
        // 4294967295.
        required(surface, "surface");
        *surface = new tarvo_video_surface{
            NativeD3dVideoSurface(take<NativeContext>(context), width, height,
                                  static_cast<uint32_t>(adapter), textureFilter, maxAnisotropy)};
    });
}

// Null does nothing, as delete ignores it. There is no status, so nothing is reported to the
// caller.
void tarvo_video_surface_delete(tarvo_video_surface* surface) {
    delete surface;
}

tarvo_status tarvo_video_surface_create_pane(tarvo_video_surface* surface, tarvo_shared* pane,
                                             char** message) {
    return guarded("tarvo_video_surface_create_pane", message, [&] {
        // store checks the cell as well, but only after createPane has run; checking here keeps a
        // null cell from leaving the surface with a pane that nobody received.
        required(pane, "pane");
        store(pane, surfaceOf(surface).createPane());
    });
}

tarvo_status tarvo_video_surface_remove_pane(tarvo_video_surface* surface, const tarvo_shared* pane,
                                             char** message) {
    // Uses peek, not take, so an empty cell passes a null pane on instead of failing. A null cell
    // or another type still throws.
    return guarded("tarvo_video_surface_remove_pane", message,
                   [&] { surfaceOf(surface).removePane(peek<D3dRenderPane>(pane)); });
}

tarvo_status tarvo_video_surface_initialize(tarvo_video_surface* surface, int32_t* initialized,
                                            char** message) {
    return guarded("tarvo_video_surface_initialize", message, [&] {
        // Checked first, so a null pointer is refused before any device work. A device that could
        // not be made is not an error of the call: the status is TARVO_OK and `initialized` is 0.
        required(initialized, "initialized");
        *initialized = surfaceOf(surface).initialize() ? 1 : 0;
    });
}

tarvo_status tarvo_video_surface_render(tarvo_video_surface* surface, uint64_t time,
                                        char** message) {
    return guarded("tarvo_video_surface_render", message,
                   [&] { surfaceOf(surface).render(Time(time)); });
}

tarvo_status tarvo_video_surface_resize(tarvo_video_surface* surface, int32_t width, int32_t height,
                                        char** message) {
    return guarded("tarvo_video_surface_resize", message, [&] {
        surfaceOf(surface).resize({width, height});
    });
}

tarvo_status tarvo_video_surface_reset(tarvo_video_surface* surface, char** message) {
    return guarded("tarvo_video_surface_reset", message, [&] { surfaceOf(surface).reset(); });
}

tarvo_status tarvo_video_surface_render_target(tarvo_video_surface* surface, void** target,
                                               char** message) {
    // Having no target is not a failure either, so the caller must test the pointer as well as the
    // status.
    return guarded("tarvo_video_surface_render_target", message,
                   [&] { *required(target, "target") = surfaceOf(surface).getRenderTarget(); });
}

}  // extern "C"
