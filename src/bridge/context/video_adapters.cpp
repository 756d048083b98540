/*
 * Lists display adapters by asking Direct3D 9 for each one's identifier in turn.
 */
#include "bridge/context/video_adapters.h"

#include <cstring>

#include "platform/d3d9/direct3d.h"

namespace quorvel {

std::vector<std::string> listVideoAdapters() {
    d3d9::IDirect3D9* direct3d = d3d9::Direct3d::instance().get();
    std::vector<std::string> descriptions;
    const uint32_t count = direct3d->GetAdapterCount();
    for (uint32_t adapter = 0; adapter < count; ++adapter) {
        d3d9::AdapterIdentifier identifier;
        if (win32::succeeded(direct3d->GetAdapterIdentifier(adapter, 0, &identifier))) {
            // The length is bounded by the array, so a description that fills it without a
            // terminator is not read past its end.
            descriptions.emplace_back(
                identifier.description,
                strnlen(identifier.description, sizeof identifier.description));
        }
    }
    direct3d->Release();
    return descriptions;
}

}  // namespace quorvel
