#include "platform/dxva2/device_manager.h"

#include <gtest/gtest.h>

#include "platform/d3d9/direct3d.h"

namespace quorvel::dxva2 {
namespace {

// Direct3D is our software one, but there is no DXVA2 device manager: a caller must
// see a failure and no manager, never a success with a null manager it would then call.
TEST(DeviceManagerTest, ManagerIsMissingBesideTheSoftwareDirect3d) {
    EXPECT_NE(d3d9::Direct3d::instance().direct3d9Ex(), nullptr);
    EXPECT_EQ(&d3d9::Direct3d::instance(), &d3d9::Direct3d::instance());

    uint32_t token = 77;
    auto* manager = reinterpret_cast<IDirect3DDeviceManager9*>(&token);
    const win32::HRESULT result = DXVA2CreateDirect3DDeviceManager9(&token, &manager);
    EXPECT_FALSE(win32::succeeded(result));
    EXPECT_EQ(result, win32::kNotSupported);
    EXPECT_EQ(manager, nullptr);
}

}  // namespace
}  // namespace quorvel::dxva2
