#pragma once

#include <cstdint>
#include <vector>

#include "platform/d3d9/direct3d9.h"
#include "present/d3d/com_ptr.h"
#include "present/fisheye/fisheye_mesh.h"
#include "present/geometry/basic_rectangle.h"
#include "present/geometry/matrix.h"

// The Direct3D side the two fisheye renderers share: their vertex and index
// buffers, and binding them for a textured draw.
namespace quorvel {

inline constexpr uint32_t kMeshVertexFvf = d3d9::fvf::kXyz | d3d9::fvf::kTex1;

// Throw std::runtime_error "Failed to create vertex buffer" or "Failed to create
// index buffer".
ComPtr<d3d9::IDirect3DVertexBuffer9> createMeshVertexBuffer(d3d9::IDirect3DDevice9& device,
                                                            uint32_t bytes);
ComPtr<d3d9::IDirect3DIndexBuffer9> createMeshIndexBuffer(d3d9::IDirect3DDevice9& device,
                                                          uint32_t count);

// Lock the whole buffer, copy, unlock; the lock's result (nothing is written when
// it fails, and nothing past the buffer's end).
win32::HRESULT writeMeshVertices(d3d9::IDirect3DVertexBuffer9& buffer,
                                 const std::vector<MeshVertex>& vertices, uint32_t capacity);
win32::HRESULT writeMeshIndices(d3d9::IDirect3DIndexBuffer9& buffer,
                                const std::vector<uint16_t>& indices, uint32_t capacity);

d3d9::Matrix toDeviceMatrix(const Matrix& matrix);

// The viewport over `position`; false, logged, when the device refuses it, as the
// previous pane's viewport would then be drawn over.
bool setMeshViewport(d3d9::IDirect3DDevice9& device, const BasicRectangle<int>& position);
void bindMesh(d3d9::IDirect3DDevice9& device, d3d9::IDirect3DVertexBuffer9& vertices,
              d3d9::IDirect3DIndexBuffer9& indices, d3d9::IDirect3DTexture9* texture);
void unbindMesh(d3d9::IDirect3DDevice9& device);

}  // namespace quorvel
