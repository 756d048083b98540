#pragma once

#include <cstdint>

// The handful of Windows value types that the Direct3D and DXVA2 stand-ins pass
// around, and the result codes the engine tests for.
namespace quorvel::win32 {

using HRESULT = int32_t;
using HANDLE = void*;
using HWND = void*;

inline constexpr HRESULT kOk = 0;
// The result a Windows service gives when it does not exist on this system: the
// Win32 error "not supported" (50) carried as a failure result.
inline constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032u);

// What OpenDeviceHandle and its kin hand out before a handle exists.
inline const HANDLE kInvalidHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr bool succeeded(HRESULT result) {
    return result >= 0;
}

// A reference-counted service object; Release answers the count that is left.
class Unknown {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~Unknown() = default;
};

// The desktop's shell window, the owner of windowless devices. There is no desktop
// here, so it is null.
inline HWND GetShellWindow() {
    return nullptr;
}

}  // namespace quorvel::win32
