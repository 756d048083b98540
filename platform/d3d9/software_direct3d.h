#pragma once

#include "platform/d3d9/direct3d9.h"

namespace quorvel::d3d9 {

// The process's Direct3D 9Ex: one adapter whose display is 1920 x 1080 X8R8G8B8 at
// 60 Hz, and devices that draw into memory. It lives for the whole process, so its
// reference count never deletes it.
class SoftwareDirect3d final : public IDirect3D9Ex {
public:
    static constexpr uint32_t kAdapterCount = 1;
    static constexpr uint32_t kDisplayWidth = 1920;
    static constexpr uint32_t kDisplayHeight = 1080;
    static constexpr uint32_t kRefreshRate = 60;
    static constexpr const char* kDescription = "Tarvo software Direct3D 9";

    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }

    uint32_t GetAdapterCount() override;
    win32::HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t flags,
                                        AdapterIdentifier* identifier) override;
    win32::HRESULT GetAdapterDisplayMode(uint32_t adapter, DisplayMode* mode) override;
    win32::HRESULT CreateDevice(uint32_t adapter, DeviceType type, win32::HWND focus,
                                const DeviceBehaviour& behaviour, PresentParameters* parameters,
                                IDirect3DDevice9** device) override;
    win32::HRESULT GetAdapterDisplayModeEx(uint32_t adapter, DisplayModeEx* mode,
                                           uint32_t* rotation) override;
    win32::HRESULT CreateDeviceEx(uint32_t adapter, DeviceType type, win32::HWND focus,
                                  const DeviceBehaviour& behaviour, PresentParameters* parameters,
                                  DisplayModeEx* fullScreenMode,
                                  IDirect3DDevice9** device) override;

private:
    win32::HRESULT makeDevice(uint32_t adapter, PresentParameters* parameters, bool sharing,
                              IDirect3DDevice9** device);
};

}  // namespace quorvel::d3d9
