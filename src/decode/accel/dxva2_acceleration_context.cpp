/*
 * Builds a Direct3D 9Ex device, puts a DXVA2 device manager on top of it and wraps both in a
 * reference-counted FFmpeg device context. The constructor works in a fixed order and stores each
 * object, as soon as it exists, where the FFmpeg free callback can find it. A failure after that
 * callback is installed therefore needs no cleanup of its own: dropping the one local reference
 * runs the callback on whatever was built. Once built, the object hands out further references and
 * gives fixed answers about format and decoder.
 */
#include "decode/accel/dxva2_acceleration_context.h"

#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d.h"
#include "platform/d3d9/direct3d_error.h"
#include "platform/dxva2/device_manager.h"

namespace quorvel::ffmpeg {

namespace {

const Logger kLog("dxva2context");

// A windowed device given a zero size takes the client area of its window, which here is the
// shell's, so a fixed size is stated.
constexpr uint32_t kBackBufferWidth = 640;
constexpr uint32_t kBackBufferHeight = 480;

// The hardware part of FFmpeg's "dxva2" device context: the device manager, its one
// field. FFmpeg's own declaration needs the Windows headers, so its layout is
// stated here.
struct Dxva2DeviceHardware {
    dxva2::IDirect3DDeviceManager9* manager;
};

// What the device context owns besides the manager, as its user data.
struct DecodingDevice {
    d3d9::IDirect3DDevice9* device = nullptr;
    win32::HANDLE handle = win32::kInvalidHandle;
};

// FFmpeg calls this when the last reference to the device context goes. The handle
// is closed before the manager that issued it is released.
void freeDecodingDevice(AVHWDeviceContext* context) {
    auto* record = static_cast<DecodingDevice*>(context->user_opaque);
    auto* hardware = static_cast<Dxva2DeviceHardware*>(context->hwctx);
    // The manager is still null when construction failed before creating it, and the handle is
    // still invalid when it failed before opening one, so each stage is undone only if it was
    // reached.
    if (record != nullptr && hardware->manager != nullptr) {
        if (record->handle != win32::kInvalidHandle) {
            logf(kLog, log::Debug, "Closing DXVA2 device handle");
            hardware->manager->CloseDeviceHandle(record->handle);
        }
        const uint32_t count = hardware->manager->Release();
        hardware->manager = nullptr;
        logf(kLog, log::Debug, "Released device manager, new ref count is %u", count);
    }
    if (record != nullptr) {
        if (record->device != nullptr) {
            record->device->Release();
        }
        delete record;
        context->user_opaque = nullptr;
    }
}

// The process-wide Direct3D, with a reference of our own while the device is built.
class Direct3dReference {
public:
    Direct3dReference() : direct3d_(d3d9::Direct3d::instance().direct3d9Ex()) {
        if (direct3d_ == nullptr) {
            // Throwing here means the destructor never runs, so it can release without a null
            // check.
            throw std::runtime_error("Direct3D9Ex not available");
        }
        direct3d_->AddRef();
    }
    ~Direct3dReference() { direct3d_->Release(); }
    Direct3dReference(const Direct3dReference&) = delete;
    Direct3dReference& operator=(const Direct3dReference&) = delete;

    d3d9::IDirect3D9Ex* operator->() const { return direct3d_; }

private:
    d3d9::IDirect3D9Ex* direct3d_;
};

struct DeviceUnref {
    void operator()(AVBufferRef* device) const { av_buffer_unref(&device); }
};
using DeviceRef = std::unique_ptr<AVBufferRef, DeviceUnref>;

void check(win32::HRESULT result, const char* message) {
    if (!win32::succeeded(result)) {
        throw d3d9::Direct3dError(result, message);
    }
}

d3d9::PresentParameters decodingPresentParameters() {
    d3d9::PresentParameters parameters;
    parameters.backBufferWidth = kBackBufferWidth;
    parameters.backBufferHeight = kBackBufferHeight;
    parameters.backBufferCount = 0;
    parameters.swapEffect = d3d9::SwapEffect::Discard;
    parameters.windowed = true;
    parameters.autoDepthStencil = false;
    parameters.videoFlag = true;
    parameters.fullScreenRefreshRate = 0;
    return parameters;
}

}  // namespace

Dxva2AccelerationContext::Dxva2AccelerationContext(uint32_t adapter) {
    // Declared before the device reference so that it is destroyed after it: the Direct3D object
    // outlasts the cleanup of a half-built device.
    const Direct3dReference direct3d;

    // An unknown type name gives AV_HWDEVICE_TYPE_NONE, for which the allocation returns null, so
    // the check below covers that case too.
    DeviceRef device(av_hwdevice_ctx_alloc(av_hwdevice_find_type_by_name("dxva2")));
    if (!device) {
        throw std::runtime_error("Failed to allocate hardware device context");
    }
    auto* context = reinterpret_cast<AVHWDeviceContext*>(device->data);
    auto* record = new DecodingDevice;
    // From here on the callback frees the record; were it installed later, a throw from the checks
    // below would leak it.
    context->user_opaque = record;
    context->free = freeDecodingDevice;

    d3d9::DisplayModeEx mode;
    check(direct3d->GetAdapterDisplayModeEx(adapter, &mode, nullptr), "Failed to get display mode");

    d3d9::DeviceBehaviour behaviour;
    behaviour.mixedVertexProcessing = true;
    behaviour.multithreaded = true;
    behaviour.fpuPreserve = true;
    d3d9::PresentParameters parameters = decodingPresentParameters();
    check(direct3d->CreateDeviceEx(adapter, d3d9::DeviceType::Hal, win32::GetShellWindow(),
                                   behaviour, &parameters, nullptr, &record->device),
          "Failed to create Direct3D device");

    auto* hardware = static_cast<Dxva2DeviceHardware*>(context->hwctx);
    uint32_t resetToken = 0;
    // The reset token ties the device to this manager: creation issues it and ResetDevice must
    // present it. A handle can be opened only after that reset has given the manager a device.
    check(dxva2::DXVA2CreateDirect3DDeviceManager9(&resetToken, &hardware->manager),
          "Failed to create DXVA2 device manager");
    check(hardware->manager->ResetDevice(record->device, resetToken), "Failed to reset device");
    check(hardware->manager->OpenDeviceHandle(&record->handle), "Failed to open device handle");

    // A device context must be initialised before a codec context may use it.
    const int initialised = av_hwdevice_ctx_init(device.get());
    if (initialised < 0) {
        throw std::runtime_error("Failed to initialize hardware device context: " +
                                 std::to_string(initialised));
    }
    // Ownership moves to the member only after the last step that can throw, because the
    // destructor does not run for a constructor that threw.
    device_ = device.release();
}

Dxva2AccelerationContext::~Dxva2AccelerationContext() {
    av_buffer_unref(&device_);
}

AVBufferRef* Dxva2AccelerationContext::getDeviceRef() {
    return device_ != nullptr ? av_buffer_ref(device_) : nullptr;
}

AVPixelFormat Dxva2AccelerationContext::getPixelFormat() const {
    return AV_PIX_FMT_DXVA2_VLD;
}

const AVCodec* Dxva2AccelerationContext::findDecoder(mtype::MediaType type,
                                                     mtype::CodecType codec) const {
    if (type == mtype::Video && codec == mtype::H264) {
        return avcodec_find_decoder(AV_CODEC_ID_H264);
    }
    return nullptr;
}

uint64_t Dxva2AccelerationContext::extraHardwareFrames() const {
    return 0;
}

std::string Dxva2AccelerationContext::deviceName() const {
    return {};
}

}  // namespace quorvel::ffmpeg
