#pragma once

#include <cstdint>
#include <vector>

#include "platform/d3d9/direct3d9.h"

// Test hooks of the software Direct3D: failures on demand, the pixels of any render
// target, and the count of live objects that shows a leaked reference. The failure
// table is process-wide and thread-safe.
namespace quorvel::d3d9::testing {

enum class Call {
    CreateDevice,  // CreateDevice and CreateDeviceEx
    CreateRenderTarget,
    CreateOffscreenPlainSurface,
    CreateTexture,
    CreateVertexBuffer,
    LockRect,  // surfaces and texture levels
    BeginScene,
    StretchRect,
    Present,
};

inline constexpr int kEveryCall = -1;

// The next `times` calls (kEveryCall: all of them) answer `result` and do nothing.
void failOn(Call call, win32::HRESULT result, int times = 1);
void clearFailures();
// Used by the stand-in: the failure due for this call, or kOk.
win32::HRESULT takeFailure(Call call);

// The adapters the Direct3D object reports: `count` of them (1 until a test says
// otherwise), of which the one numbered `unreadable` (when in range) cannot report
// its identifier. Only adapter 0 makes devices.
inline constexpr int32_t kAllReadable = -1;
void setAdapters(uint32_t count, int32_t unreadable = kAllReadable);
uint32_t adapterCount();
bool adapterReadable(uint32_t adapter);

// Devices, surfaces, textures and buffers that still hold a reference.
int64_t liveObjects();

// The pixels of an RGB surface (a render target or a texture level) as 0xAARRGGBB,
// row after row; X8 alpha reads as 0xff. Empty for any other surface.
std::vector<uint32_t> readBack(IDirect3DSurface9* surface);

// Holds one reference, filled through out(), and releases it at the end of the test.
template <class T>
struct Held {
    T* object = nullptr;
    ~Held() {
        if (object != nullptr) {
            object->Release();
        }
    }
    T* operator->() const { return object; }
    T** out() { return &object; }
};

}  // namespace quorvel::d3d9::testing
