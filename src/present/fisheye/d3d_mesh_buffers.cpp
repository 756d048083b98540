/*
 * Owns no state: it creates, fills, binds and unbinds the device buffers that a fisheye mesh is
 * drawn from, and hands the matrix and viewport over in the device's types. A caller creates both
 * buffers, writes vertices and indices into them, then sets the viewport and binds before drawing.
 * Failure is reported in three ways: creation throws, a write returns the lock's HRESULT, and a
 * refused viewport gives false.
 */
#include "present/fisheye/d3d_mesh_buffers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/log/logger.h"

namespace quorvel {

namespace {

const Logger kLog("d3drender");

template <class Buffer, class Item>
win32::HRESULT writeWhole(Buffer& buffer, const std::vector<Item>& items, uint32_t capacity) {
    // Offset 0 and size 0 ask Direct3D 9 to lock the entire buffer. A failed lock returns before
    // Unlock, as there is then nothing to unlock.
    void* data = nullptr;
    const win32::HRESULT locked = buffer.Lock(0, 0, &data, 0);
    if (!win32::succeeded(locked)) {
        return locked;
    }
    // The capacity is in bytes, for indices too. With 100 vertices of 20 bytes and a capacity of
    // 1000, only the first 50 are copied.
    std::memcpy(data, items.data(), std::min<size_t>(items.size() * sizeof(Item), capacity));
    buffer.Unlock();
    return locked;
}

}  // namespace

ComPtr<d3d9::IDirect3DVertexBuffer9> createMeshVertexBuffer(d3d9::IDirect3DDevice9& device,
                                                            uint32_t bytes) {
    ComPtr<d3d9::IDirect3DVertexBuffer9> buffer;
    // A resource in the default pool must be released before the device can be reset.
    if (!win32::succeeded(device.CreateVertexBuffer(
            bytes, d3d9::usage::kDynamic | d3d9::usage::kWriteOnly, kMeshVertexFvf,
            d3d9::Pool::Default, buffer.out(), nullptr))) {
        throw std::runtime_error("Failed to create vertex buffer");
    }
    return buffer;
}

ComPtr<d3d9::IDirect3DIndexBuffer9> createMeshIndexBuffer(d3d9::IDirect3DDevice9& device,
                                                          uint32_t count) {
    ComPtr<d3d9::IDirect3DIndexBuffer9> buffer;
    // Takes a number of indices, not bytes: each is 16 bits wide, so 5184 indices need 10368
    // bytes.
    if (!win32::succeeded(device.CreateIndexBuffer(count * 2, 0, d3d9::Format::Index16,
                                                   d3d9::Pool::Default, buffer.out(), nullptr))) {
        throw std::runtime_error("Failed to create index buffer");
    }
    return buffer;
}

win32::HRESULT writeMeshVertices(d3d9::IDirect3DVertexBuffer9& buffer,
                                 const std::vector<MeshVertex>& vertices, uint32_t capacity) {
    return writeWhole(buffer, vertices, capacity);
}

win32::HRESULT writeMeshIndices(d3d9::IDirect3DIndexBuffer9& buffer,
                                const std::vector<uint16_t>& indices, uint32_t capacity) {
    return writeWhole(buffer, indices, capacity);
}

d3d9::Matrix toDeviceMatrix(const Matrix& matrix) {
    d3d9::Matrix out;
    // The elements are copied in their stored order, without a transpose, so both types must have
    // the same size.
    static_assert(sizeof out.m == sizeof matrix.m);
    std::memcpy(out.m, matrix.m, sizeof out.m);
    return out;
}

bool setMeshViewport(d3d9::IDirect3DDevice9& device, const BasicRectangle<int>& position) {
    d3d9::Viewport viewport;
    // Clamping comes before the cast, since a negative int would wrap: -1 would become 4294967295.
    viewport.x = static_cast<uint32_t>(std::max(position.left, 0));
    viewport.y = static_cast<uint32_t>(std::max(position.top, 0));
    viewport.width = static_cast<uint32_t>(std::max(position.width(), 0));
    viewport.height = static_cast<uint32_t>(std::max(position.height(), 0));
    viewport.minZ = 0.0f;
    viewport.maxZ = 1.0f;
    if (const win32::HRESULT set = device.SetViewport(&viewport); !win32::succeeded(set)) {
        logf(kLog, log::Notice, "Failed to set viewport (0x%x)", static_cast<uint32_t>(set));
        return false;
    }
    return true;
}

void bindMesh(d3d9::IDirect3DDevice9& device, d3d9::IDirect3DVertexBuffer9& vertices,
              d3d9::IDirect3DIndexBuffer9& indices, d3d9::IDirect3DTexture9* texture) {
    // The stride and the FVF must describe the same layout: 12 bytes of position plus 8 of texture
    // coordinates make the 20 bytes of a MeshVertex.
    device.SetStreamSource(0, &vertices, 0, sizeof(MeshVertex));
    device.SetFVF(kMeshVertexFvf);
    device.SetIndices(&indices);
    device.SetTexture(0, texture);
}

void unbindMesh(d3d9::IDirect3DDevice9& device) {
    // Clears the four things bindMesh sets, so the device drops its references to the buffers and
    // the texture.
    device.SetStreamSource(0, nullptr, 0, 0);
    device.SetFVF(0);
    device.SetIndices(nullptr);
    device.SetTexture(0, nullptr);
}

}  // namespace quorvel
