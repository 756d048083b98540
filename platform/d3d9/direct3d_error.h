#pragma once

#include <stdexcept>
#include <string>

#include "platform/win32/com_types.h"

namespace quorvel::d3d9 {

// A failed Direct3D or DXVA2 call: "<message>: 0x<result in hex> (<result unsigned>)".
class Direct3dError : public std::runtime_error {
public:
    Direct3dError(win32::HRESULT result, const std::string& message);

    win32::HRESULT result() const { return result_; }

private:
    win32::HRESULT result_;
};

}  // namespace quorvel::d3d9
