// The test controls of the host's Direct3D surface: device failures on demand and
// the pixels of a render target.
#include <algorithm>
#include <stdexcept>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/tarvo_testing_abi.h"
#include "platform/d3d9/direct3d9.h"
#include "platform/d3d9/direct3d_testing.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// Present is the upper bound, so an enumerator added after it is refused until this check is moved
// along.
d3d9::testing::Call direct3dCall(int32_t call) {
    if (call < 0 || call > static_cast<int32_t>(d3d9::testing::Call::Present)) {
        throw ArgumentError("Unknown Direct3D call");
    }
    return static_cast<d3d9::testing::Call>(call);
}

}  // namespace

extern "C" {

tarvo_status tarvo_testing_fail_direct3d(int32_t call, uint32_t result, int32_t times,
                                         char** message) {
    return guarded("tarvo_testing_fail_direct3d", message, [&] {
        // Zero or a negative count clears every planned failure. `call` and `result` are not
        // looked at then, so even an unknown call number is accepted.
        if (times <= 0) {
            d3d9::testing::clearFailures();
            return;
        }
        d3d9::testing::failOn(direct3dCall(call), static_cast<win32::HRESULT>(result), times);
    });
}

tarvo_status tarvo_testing_read_render_target(void* target, int32_t* width, int32_t* height,
                                              uint32_t* pixels, int32_t capacity, char** message) {
    return guarded("tarvo_testing_read_render_target", message, [&] {
        // The cast checks nothing: `target` must be a live pointer from
        // tarvo_video_surface_render_target.
        auto* surface = static_cast<d3d9::IDirect3DSurface9*>(required(target, "target"));
        d3d9::SurfaceDesc desc;
        if (!win32::succeeded(surface->GetDesc(&desc))) {
            throw std::runtime_error("Render target has no description");
        }
        *required(width, "width") = static_cast<int32_t>(desc.width);
        *required(height, "height") = static_cast<int32_t>(desc.height);
        // The size is already written by now, so a first call with null `pixels` can learn how
        // large a buffer to bring.
        const auto read = d3d9::testing::readBack(surface);
        // A negative capacity must stop here, as the cast to size_t would make it huge. A short
        // buffer gets the beginning only: of 8 pixels read with capacity 6, the first 6 are
        // copied.
        if (pixels != nullptr && capacity > 0) {
            std::copy_n(read.begin(), std::min(read.size(), static_cast<size_t>(capacity)), pixels);
        }
    });
}

}  // extern "C"
