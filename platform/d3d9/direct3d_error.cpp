#include "platform/d3d9/direct3d_error.h"

#include <cstdint>
#include <cstdio>

namespace quorvel::d3d9 {

namespace {

std::string describe(win32::HRESULT result, const std::string& message) {
    const auto bits = static_cast<uint32_t>(result);
    // The decimal figure is the code part alone, which is what Windows error tables
    // list; the facility and severity are in the hexadecimal form.
    const uint32_t code = bits & 0xFFFFu;
    char numbers[32];
    std::snprintf(numbers, sizeof(numbers), ": 0x%x (%u)", bits, code);
    return message + numbers;
}

}  // namespace

Direct3dError::Direct3dError(win32::HRESULT result, const std::string& message)
    : std::runtime_error(describe(result, message)), result_(result) {}

}  // namespace quorvel::d3d9
