#pragma once

#include <cstdint>

#include "platform/d3d9/direct3d9.h"
#include "platform/win32/com_types.h"

// The DXVA2 device manager: it shares one Direct3D device between the video
// decoder and its other users through device handles.
namespace quorvel::dxva2 {

class IDirect3DDeviceManager9 : public win32::Unknown {
public:
    virtual win32::HRESULT ResetDevice(d3d9::IDirect3DDevice9* device, uint32_t resetToken) = 0;
    virtual win32::HRESULT OpenDeviceHandle(win32::HANDLE* handle) = 0;
    virtual win32::HRESULT CloseDeviceHandle(win32::HANDLE handle) = 0;

protected:
    ~IDirect3DDeviceManager9() = default;
};

// Makes a manager and its reset token. There is no DXVA2 here: it answers
// win32::kNotSupported and leaves `*manager` null.
win32::HRESULT DXVA2CreateDirect3DDeviceManager9(uint32_t* resetToken,
                                                 IDirect3DDeviceManager9** manager);

}  // namespace quorvel::dxva2
