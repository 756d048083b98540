/*
 * Answers that DXVA2 is unsupported, after clearing whichever outputs were passed, so callers find
 * no stale token or manager.
 */
#include "platform/dxva2/device_manager.h"

namespace quorvel::dxva2 {

win32::HRESULT DXVA2CreateDirect3DDeviceManager9(uint32_t* resetToken,
                                                 IDirect3DDeviceManager9** manager) {
    if (resetToken != nullptr) {
        *resetToken = 0;
    }
    if (manager != nullptr) {
        *manager = nullptr;
    }
    return win32::kNotSupported;
}

}  // namespace quorvel::dxva2
