/*
 * Answers questions about adapters and display modes and creates the devices that draw into
 * memory. The adapter count and identifiers follow what a test has set up, while display modes are
 * fixed values for adapters below kAdapterCount. Both create calls end in makeDevice and differ
 * only in whether the device may share textures.
 */
#include "platform/d3d9/software_direct3d.h"

#include <cstdio>

#include "platform/d3d9/direct3d_testing.h"
#include "platform/d3d9/software_device.h"

namespace quorvel::d3d9 {

uint32_t SoftwareDirect3d::GetAdapterCount() {
    return testing::adapterCount();
}

win32::HRESULT SoftwareDirect3d::GetAdapterIdentifier(uint32_t adapter, uint32_t flags,
                                                      AdapterIdentifier* identifier) {
    // Unreadable covers both a number past the current count and an adapter a test has marked as
    // failing.
    if (!testing::adapterReadable(adapter) || identifier == nullptr) {
        return kInvalidCall;
    }
    *identifier = AdapterIdentifier{};
    // Adapter 0 keeps the bare description and later ones add their number, so adapter 2 ends in "
    // #2" and they can be told apart.
    if (adapter == 0) {
        std::snprintf(identifier->description, sizeof identifier->description, "%s", kDescription);
    } else {
        std::snprintf(identifier->description, sizeof identifier->description, "%s #%u",
                      kDescription, adapter);
    }
    std::snprintf(identifier->driver, sizeof identifier->driver, "%s", "tarvo_d3d9");
    std::snprintf(identifier->deviceName, sizeof identifier->deviceName, "%s", "\\\\.\\DISPLAY1");
    return win32::kOk;
}

win32::HRESULT SoftwareDirect3d::GetAdapterDisplayMode(uint32_t adapter, DisplayMode* mode) {
    if (adapter >= kAdapterCount || mode == nullptr) {
        return kInvalidCall;
    }
    mode->width = kDisplayWidth;
    mode->height = kDisplayHeight;
    mode->refreshRate = kRefreshRate;
    mode->format = Format::X8R8G8B8;
    return win32::kOk;
}

win32::HRESULT SoftwareDirect3d::GetAdapterDisplayModeEx(uint32_t adapter, DisplayModeEx* mode,
                                                         uint32_t* rotation) {
    // The caller must fill in `size` before the call; on a mismatch nothing is written.
    if (adapter >= kAdapterCount || mode == nullptr || mode->size != sizeof(DisplayModeEx)) {
        return kInvalidCall;
    }
    mode->width = kDisplayWidth;
    mode->height = kDisplayHeight;
    mode->refreshRate = kRefreshRate;
    mode->format = static_cast<uint32_t>(Format::X8R8G8B8);
    // The rotation is optional; callers may pass null.
    if (rotation != nullptr) {
        *rotation = 1;
    }
    return win32::kOk;
}

// Fills missing values into the caller's `parameters`, so the caller can read back the size it
// got. On success the caller owns the new device's reference; on failure `*device` is left
// untouched.
win32::HRESULT SoftwareDirect3d::makeDevice(uint32_t adapter, PresentParameters* parameters,
                                            bool sharing, IDirect3DDevice9** device) {
    // Taken before the arguments are checked, so a requested failure is reported, and used up,
    // even when they are invalid.
    if (const win32::HRESULT failure = testing::takeFailure(testing::Call::CreateDevice);
        !win32::succeeded(failure)) {
        return failure;
    }
    // Full-screen devices are refused along with bad arguments.
    if (adapter >= kAdapterCount || parameters == nullptr || device == nullptr ||
        !parameters->windowed) {
        return kInvalidCall;
    }
    // A windowed device without a size takes its window's; there are no windows here,
    // so it takes the display's.
    if (parameters->backBufferWidth == 0) {
        // Width and height are filled in separately: a width of 640 with height 0 keeps 640 and
        // takes the display's height.
        parameters->backBufferWidth = kDisplayWidth;
    }
    if (parameters->backBufferHeight == 0) {
        parameters->backBufferHeight = kDisplayHeight;
    }
    if (parameters->backBufferFormat == Format::Unknown) {
        parameters->backBufferFormat = Format::X8R8G8B8;
    }
    // Checked after the defaults are in, so it applies to the final size; each side is limited on
    // its own.
    if (parameters->backBufferWidth > PixelStorage::kMaxDimension ||
        parameters->backBufferHeight > PixelStorage::kMaxDimension) {
        return kOutOfVideoMemory;
    }
    *device =
        new SoftwareDevice(parameters->backBufferWidth, parameters->backBufferHeight, sharing);
    return win32::kOk;
}

win32::HRESULT SoftwareDirect3d::CreateDevice(uint32_t adapter, DeviceType type, win32::HWND focus,
                                              const DeviceBehaviour& behaviour,
                                              PresentParameters* parameters,
                                              IDirect3DDevice9** device) {
    // No sharing: CreateTexture on this device refuses a shared handle. Device type, focus window
    // and behaviour have no effect here.
    return makeDevice(adapter, parameters, false, device);
}

win32::HRESULT SoftwareDirect3d::CreateDeviceEx(uint32_t adapter, DeviceType type,
                                                win32::HWND focus, const DeviceBehaviour& behaviour,
                                                PresentParameters* parameters,
                                                DisplayModeEx* fullScreenMode,
                                                IDirect3DDevice9** device) {
    // The full-screen mode is ignored, since makeDevice accepts only windowed parameters.
    return makeDevice(adapter, parameters, true, device);
}

}  // namespace quorvel::d3d9
