/*
 * Owns the Direct3D 9 device of a window and draws a list of panes with it, one frame for each
 * call of render. Size changes and resets are only recorded by their callers; render acts on them
 * by dropping the device and building a new one, then updates the panes, draws them in one scene
 * and presents. A lost device or a failed creation leaves device_ empty, which makes the next
 * render start over. The surface's mutex is held throughout and panes lock their own inside it, so
 * code holding a pane's mutex must not call the surface.
 */
#include "present/d3d/d3d_render_surface.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d.h"

namespace quorvel {

namespace {

const Logger kLog("d3drender");

constexpr uint32_t kOpaqueBlack = 0xff000000u;
constexpr int kLinearFilterType = 1;
constexpr int kAnisotropicFilterType = 2;

uint32_t hex(win32::HRESULT result) {
    return static_cast<uint32_t>(result);
}

// Read once, when the surface is constructed, and given to every pane made later as its texture
// format. Unknown means that the adapter did not answer.
d3d9::Format readDisplayFormat(uint32_t adapter) {
    ComPtr<d3d9::IDirect3D9> direct3d =
        ComPtr<d3d9::IDirect3D9>::adopt(d3d9::Direct3d::instance().get());
    d3d9::DisplayMode mode;
    if (!win32::succeeded(direct3d->GetAdapterDisplayMode(adapter, &mode))) {
        return d3d9::Format::Unknown;
    }
    return mode.format;
}

// 1 gives linear and 2 anisotropic; any other number, such as 0 or 7, falls back to point
// sampling.
d3d9::TextureFilter minificationFilter(int type) {
    switch (type) {
        case kLinearFilterType:
            return d3d9::TextureFilter::Linear;
        case kAnisotropicFilterType:
            return d3d9::TextureFilter::Anisotropic;
        default:
            return d3d9::TextureFilter::Point;
    }
}

}  // namespace

D3dRenderSurface::D3dRenderSurface(std::shared_ptr<Reactor> reactor, win32::HWND window,
                                   const BasicRectSize<int>& size, bool ownRenderTarget,
                                   uint32_t adapter)
    : reactor_(std::move(reactor)),
      window_(window),
      ownRenderTarget_(ownRenderTarget),
      adapter_(adapter),
      isEx_(d3d9::Direct3d::instance().isEx()),
      displayFormat_(readDisplayFormat(adapter)),
      requestedSize_(size) {}

D3dRenderSurface::~D3dRenderSurface() {
    const std::lock_guard lock(mutex_);
    panes_.clear();
    renderTarget_.reset();
    device_.reset();
}

// Only stored. It is read when a device is set up, so on a running surface it takes effect after
// the next reset or resize.
void D3dRenderSurface::setTextureFilterType(int type) {
    const std::lock_guard lock(mutex_);
    textureFilterType_ = type;
}

void D3dRenderSurface::setMaxAnisotropy(int maxAnisotropy) {
    const std::lock_guard lock(mutex_);
    maxAnisotropy_ = maxAnisotropy;
}

// A false result is not final, since render tries to create the device again whenever there is
// none.
bool D3dRenderSurface::initialize() {
    const std::lock_guard lock(mutex_);
    currentSize_ = requestedSize_;
    return createDevice();
}

// Recorded for render to compare with currentSize_. Several calls between two frames cost one new
// device, and a change that is undone before the next frame costs none.
void D3dRenderSurface::resize(const BasicRectSize<int>& size) {
    const std::lock_guard lock(mutex_);
    requestedSize_ = size;
}

void D3dRenderSurface::reset() {
    const std::lock_guard lock(mutex_);
    resetRequested_ = true;
}

// Expects the mutex held and currentSize_ up to date. The panes get the device only once it is
// complete, including the own render target if there is one.
bool D3dRenderSurface::createDevice() {
    logf(kLog, log::Debug, "Creating new device of size %dx%d", currentSize_.width,
         currentSize_.height);
    d3d9::PresentParameters parameters;
    // A negative size becomes 0 first, as -1 would turn into 4294967295. For a windowed device
    // Direct3D reads 0 as the size of the window's client area.
    parameters.backBufferWidth = static_cast<uint32_t>(std::max(currentSize_.width, 0));
    parameters.backBufferHeight = static_cast<uint32_t>(std::max(currentSize_.height, 0));
    parameters.backBufferFormat = d3d9::Format::Unknown;
    parameters.backBufferCount = 1;
    parameters.swapEffect = d3d9::SwapEffect::Discard;
    parameters.deviceWindow = window_;
    parameters.windowed = true;
    parameters.autoDepthStencil = false;
    // With its own render target the panes are not drawn into the back buffer, so there is no
    // reason for Present to wait for the display.
    parameters.presentImmediately = ownRenderTarget_;
    d3d9::DeviceBehaviour behaviour;
    behaviour.hardwareVertexProcessing = true;
    // Makes Direct3D guard the device against calls from several threads.
    behaviour.multithreaded = true;
    // Without this Direct3D 9 may switch the calling thread's floating point unit to single
    // precision, which would spoil double arithmetic elsewhere on that thread.
    behaviour.fpuPreserve = true;

    const d3d9::Direct3d& direct3d = d3d9::Direct3d::instance();
    ComPtr<d3d9::IDirect3DDevice9> device;
    if (isEx_) {
        const win32::HRESULT created =
            direct3d.direct3d9Ex()->CreateDeviceEx(adapter_, d3d9::DeviceType::Hal, window_,
                                                   behaviour, &parameters, nullptr, device.out());
        if (!win32::succeeded(created)) {
            logf(kLog, log::Notice, "CreateDeviceEx failed with code 0x%08x", hex(created));
            return false;
        }
    } else {
        ComPtr<d3d9::IDirect3D9> plain = ComPtr<d3d9::IDirect3D9>::adopt(direct3d.get());
        const win32::HRESULT created = plain->CreateDevice(adapter_, d3d9::DeviceType::Hal, window_,
                                                           behaviour, &parameters, device.out());
        if (!win32::succeeded(created)) {
            logf(kLog, log::Notice, "CreateDevice failed with code 0x%08x", hex(created));
            return false;
        }
    }
    // Stored before the next two calls because both work on device_.
    device_ = std::move(device);
    setDeviceStates();
    if (ownRenderTarget_ && !createOwnRenderTarget()) {
        return false;
    }
    logf(kLog, log::Info, "Created new device, initializing panes");
    for (const auto& pane : panes_) {
        pane->setDevice(device_);
    }
    return true;
}

// States belong to a device and are lost with it, so they are set again for each new one.
void D3dRenderSurface::setDeviceStates() {
    const d3d9::TextureFilter filter = minificationFilter(textureFilterType_);
    logf(kLog, log::Info, "Using d3dfilter type %d", static_cast<int>(filter));
    // Quads are drawn whichever way their corners run.
    device_->SetRenderState(d3d9::RenderState::CullMode, static_cast<uint32_t>(d3d9::Cull::None));
    // Lighting is on by default and would turn vertices without normals dark.
    device_->SetRenderState(d3d9::RenderState::Lighting, 0);
    device_->SetRenderState(d3d9::RenderState::AlphaBlendEnable, 1);
    // Together with the next state this mixes by source alpha: at alpha 0.25 a pixel is a quarter
    // new and three quarters what was there.
    device_->SetRenderState(d3d9::RenderState::SrcBlend,
                            static_cast<uint32_t>(d3d9::Blend::SrcAlpha));
    device_->SetRenderState(d3d9::RenderState::DestBlend,
                            static_cast<uint32_t>(d3d9::Blend::InvSrcAlpha));
    // Texture coordinates outside 0 to 1 give the border colour instead of repeating the picture.
    device_->SetSamplerState(0, d3d9::SamplerState::AddressU,
                             static_cast<uint32_t>(d3d9::TextureAddress::Border));
    device_->SetSamplerState(0, d3d9::SamplerState::AddressV,
                             static_cast<uint32_t>(d3d9::TextureAddress::Border));
    device_->SetSamplerState(0, d3d9::SamplerState::MinFilter, static_cast<uint32_t>(filter));
    if (filter == d3d9::TextureFilter::Anisotropic) {
        logf(kLog, log::Info, "Setting maxAnisotropy to %d", maxAnisotropy_);
        // At least 1, so that zero or a negative setting does not become a huge unsigned number.
        device_->SetSamplerState(0, d3d9::SamplerState::MaxAnisotropy,
                                 static_cast<uint32_t>(std::max(maxAnisotropy_, 1)));
    }
}

// A failure drops the device as well: a surface never keeps a device without its
// render target, so the next initialize or render starts over.
bool D3dRenderSurface::createOwnRenderTarget() {
    logf(kLog, log::Info, "Creating render target");
    ComPtr<d3d9::IDirect3DSurface9> target;
    // Lockable only on a plain device, as the sixth argument shows.
    const win32::HRESULT created = device_->CreateRenderTarget(
        static_cast<uint32_t>(currentSize_.width), static_cast<uint32_t>(currentSize_.height),
        d3d9::Format::X8R8G8B8, 0, 0, !isEx_, target.out(), nullptr);
    if (!win32::succeeded(created)) {
        device_.reset();
        logf(kLog, log::Notice, "ownRenderTarget failed with code 0x%08x", hex(created));
        return false;
    }
    renderTarget_ = std::move(target);
    // Replaces the back buffer as target 0, so the panes' drawing ends up in this surface.
    if (const win32::HRESULT set = device_->SetRenderTarget(0, renderTarget_.get());
        !win32::succeeded(set)) {
        renderTarget_.reset();
        device_.reset();
        logf(kLog, log::Notice, "SetRenderTarget failed with code 0x%08x", hex(set));
        return false;
    }
    return true;
}

// Panes go first, since their textures and renderer resources were made on the device. They keep
// their current frames and upload them again to the next one.
void D3dRenderSurface::releaseDevice() {
    for (const auto& pane : panes_) {
        pane->releaseDeviceResources();
    }
    renderTarget_.reset();
    device_.reset();
}

// The steps build on each other: requests are taken, the old device goes, a new one is made if
// needed, panes upload, and only then does the scene begin.
void D3dRenderSurface::render(const Time& t) {
    const std::lock_guard lock(mutex_);
    // Takes the request and clears it in one step, so one reset leads to one new device.
    bool resetting = std::exchange(resetRequested_, false);
    if (currentSize_ != requestedSize_) {
        currentSize_ = requestedSize_;
        resetting = true;
    }
    // Done for all panes before any of them updates, and even when no device can be made.
    for (const auto& pane : panes_) {
        pane->applyRequestedPosition();
    }
    if (resetting) {
        logf(kLog, log::Debug, "Resetting device");
        releaseDevice();
    }
    if (!device_ && !createDevice()) {
        return;
    }
    for (const auto& pane : panes_) {
        // Does nothing for a pane that already holds this device. It serves panes created since
        // the last frame and those whose renderer refused the device before.
        pane->setDevice(device_);
        pane->update(t);
    }
    if (const win32::HRESULT begun = device_->BeginScene(); !win32::succeeded(begun)) {
        logf(kLog, log::Notice, "BeginScene failed (0x%08x)", hex(begun));
        return;
    }
    // A pane's renderer may change the viewport, so the old one is put back before the scene ends.
    d3d9::Viewport saved;
    const bool viewportSaved = win32::succeeded(device_->GetViewport(&saved));
    // Clears before any pane draws, so areas that no pane covers come out black.
    device_->Clear(0, nullptr, d3d9::clear::kTarget, kOpaqueBlack, 1.0f, 0);
    drawPanes();
    if (viewportSaved) {
        device_->SetViewport(&saved);
    }
    device_->EndScene();
    const win32::HRESULT presented = device_->Present(nullptr, nullptr, nullptr, nullptr);
    // A lost device cannot be used further, so everything on it is dropped and the next render
    // builds a new one. Other failures are logged and the device is kept.
    if (presented == d3d9::kDeviceLost) {
        logf(kLog, log::Notice, "Device lost, resetting");
        releaseDevice();
    } else if (!win32::succeeded(presented)) {
        logf(kLog, log::Notice, "Present failed (0x%08x)", hex(presented));
    }
}

// Panes are drawn in the order of their creation, so a later one lies over an earlier one.
void D3dRenderSurface::drawPanes() {
    for (const auto& pane : panes_) {
        // Caught for each pane, so one failure does not cost the others their picture and render
        // still reaches EndScene.
        try {
            pane->draw();
        } catch (const std::exception& error) {
            logf(kLog, log::Notice, "Failed to render pane: %s", error.what());
        }
    }
}

// The pane gets no device here; the next render hands it over.
std::shared_ptr<D3dRenderPane> D3dRenderSurface::createPane() {
    const std::lock_guard lock(mutex_);
    auto pane = std::make_shared<D3dRenderPane>(displayFormat_, isEx_);
    panes_.push_back(pane);
    return pane;
}

void D3dRenderSurface::removePane(const std::shared_ptr<D3dRenderPane>& pane) {
    const std::lock_guard lock(mutex_);
    if (!pane) {
        return;
    }
    // The caller still holds the pane, so removing it from the list would not free what it made on
    // the device. A null pane is ignored.
    pane->releaseDeviceResources();
    std::erase(panes_, pane);
}

// A borrowed pointer, null when there is no own target or no device. The target is replaced along
// with the device on a resize, reset or loss, so callers must ask again and not keep it.
d3d9::IDirect3DSurface9* D3dRenderSurface::getRenderTarget() {
    const std::lock_guard lock(mutex_);
    return renderTarget_.get();
}

}  // namespace quorvel
