/*
 * Ties a render surface to a hidden window and guards its use from two sides. The constructor
 * makes the window first, because the render surface is built on its handle. Render calls pass
 * through to the surface one at a time under renderMutex_, while pane calls add no lock and rely
 * on the caller's reactor lock.
 */
#include "bridge/surface/native_d3d_video_surface.h"

#include <mutex>
#include <utility>

#include "bridge/context/dummy_window.h"
#include "bridge/context/native_context.h"
#include "foundation/reactor/reactor.h"
#include "present/d3d/d3d_render_surface.h"

namespace quorvel {

NativeD3dVideoSurface::NativeD3dVideoSurface(std::shared_ptr<NativeContext> context, int width,
                                             int height, uint32_t adapter, int textureFilterType,
                                             int maxAnisotropy)
    : context_(std::move(context)), window_(std::make_unique<DummyWindow>(width, height)) {
    constexpr bool kOwnRenderTarget = true;
    surface_ = std::make_shared<D3dRenderSurface>(context_->getReactor(), window_->handle(),
                                                  BasicRectSize<int>{width, height},
                                                  kOwnRenderTarget, adapter);
    surface_->setTextureFilterType(textureFilterType);
    surface_->setMaxAnisotropy(maxAnisotropy);
}

NativeD3dVideoSurface::~NativeD3dVideoSurface() {
    const auto reactor = context_->getReactor();
    // The reactor lock keeps reactor work off the surface during teardown. The window goes last,
    // since the render surface was built on its handle.
    const std::lock_guard lock(*reactor);
    handedTarget_.reset();
    surface_.reset();
    window_.reset();
}

std::shared_ptr<D3dRenderPane> NativeD3dVideoSurface::createPane() {
    return surface_->createPane();
}

void NativeD3dVideoSurface::removePane(const std::shared_ptr<D3dRenderPane>& pane) {
    surface_->removePane(pane);
}

bool NativeD3dVideoSurface::initialize() {
    // Taken in place of the reactor lock, so a frame does not wait here for reactor work, yet it
    // cannot overlap a resize, a reset or a target read.
    const std::lock_guard lock(renderMutex_);
    return surface_->initialize();
}

void NativeD3dVideoSurface::render(const Time& t) {
    const std::lock_guard lock(renderMutex_);
    surface_->render(t);
}

void NativeD3dVideoSurface::resize(const BasicRectSize<int>& size) {
    const std::lock_guard lock(renderMutex_);
    surface_->resize(size);
}

void NativeD3dVideoSurface::reset() {
    const std::lock_guard lock(renderMutex_);
    surface_->reset();
}

d3d9::IDirect3DSurface9* NativeD3dVideoSurface::getRenderTarget() {
    const std::lock_guard lock(renderMutex_);
    // Reading the target and taking the reference happen under one lock hold. The assignment also
    // gives up the reference to the target handed out before, so the host must stop using that one
    // once it asks again.
    handedTarget_ = ComPtr<d3d9::IDirect3DSurface9>::share(surface_->getRenderTarget());
    return handedTarget_.get();
}

}  // namespace quorvel
