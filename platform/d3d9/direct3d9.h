#pragma once

#include <cstdint>

#include "platform/win32/com_types.h"

// The part of Direct3D 9Ex that a decoding device needs: the display mode of an
// adapter and a device created on it. Written from what the decoder expects; the
// field and flag names are ours.
namespace quorvel::d3d9 {

enum class DeviceType : uint32_t { Hal = 1 };
enum class SwapEffect : uint32_t { Discard = 1 };

struct DisplayModeEx {
    // The caller fills in the size of the record, as the service expects.
    uint32_t size = sizeof(DisplayModeEx);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshRate = 0;
    uint32_t format = 0;
};

struct DeviceBehaviour {
    bool mixedVertexProcessing = false;
    // Several threads may call the device (the decoder and the presentation side).
    bool multithreaded = false;
    // The device leaves the caller's floating-point precision alone.
    bool fpuPreserve = false;
};

struct PresentParameters {
    uint32_t backBufferWidth = 0;
    uint32_t backBufferHeight = 0;
    uint32_t backBufferCount = 0;
    uint32_t multiSampleType = 0;
    SwapEffect swapEffect = SwapEffect::Discard;
    win32::HWND deviceWindow = nullptr;
    bool windowed = false;
    bool autoDepthStencil = false;
    // The device presents video.
    bool videoFlag = false;
    uint32_t fullScreenRefreshRate = 0;
};

class IDirect3DDevice9 : public win32::Unknown {
protected:
    ~IDirect3DDevice9() = default;
};

class IDirect3D9Ex : public win32::Unknown {
public:
    // `rotation` may be null when the caller does not ask for it.
    virtual win32::HRESULT GetAdapterDisplayModeEx(uint32_t adapter, DisplayModeEx* mode,
                                                   uint32_t* rotation) = 0;
    // On success `*device` holds a reference the caller releases.
    virtual win32::HRESULT CreateDeviceEx(uint32_t adapter, DeviceType type, win32::HWND focus,
                                          const DeviceBehaviour& behaviour,
                                          PresentParameters* parameters,
                                          DisplayModeEx* fullScreenMode,
                                          IDirect3DDevice9** device) = 0;

protected:
    ~IDirect3D9Ex() = default;
};

}  // namespace quorvel::d3d9
