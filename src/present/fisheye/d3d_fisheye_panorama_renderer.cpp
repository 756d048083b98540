/*
 * Draws a fisheye panorama as a flat grid mesh seen through an orthographic projection. The
 * parameter setters only record the new shape or image and set rebuild_. The next update then
 * builds the mesh, works out which part of the virtual frame is visible and where it lands in the
 * pane, and draw uses that result. So a changed parameter shows only after an update, and draw
 * does nothing while there is no device or no buffers.
 */
#include "present/fisheye/d3d_fisheye_panorama_renderer.h"

#include <stdexcept>

#include "foundation/log/logger.h"
#include "present/fisheye/d3d_mesh_buffers.h"
#include "present/fisheye/lens_mapping.h"
#include "present/geometry/view_port.h"

namespace quorvel {

namespace {

const Logger kLog("d3drender");

constexpr double kPi = 3.14159265358979;

float radians(int degrees) {
    return static_cast<float>(degrees * kPi / 180.0);
}

}  // namespace

D3dFisheyePanoramaRenderer::D3dFisheyePanoramaRenderer(int stepDegrees, bool doubled)
    : step_(radians(stepDegrees)),
      view_(identity()),
      projection_(makeOrthoOffCenterLH(0, 1, 1, 0, 0, 1)) {
    if (stepDegrees < 1) {
        throw std::invalid_argument("Bad fisheye mesh step");
    }
    shape_.doubled = doubled;
}

// The old buffers belong to the old device, so they go first. Setting rebuild_ makes the next
// update create new ones on the new device; shape and image parameters survive the change.
void D3dFisheyePanoramaRenderer::setDevice(ComPtr<d3d9::IDirect3DDevice9> device) {
    releaseDeviceResources();
    device_ = std::move(device);
    rebuild_ = true;
}

void D3dFisheyePanoramaRenderer::releaseDeviceResources() {
    vertexBuffer_.reset();
    indexBuffer_.reset();
    device_.reset();
}

// Checks before the first assignment, so a throw leaves the previous shape whole. The radial range
// is what remains of the 90 degrees between rim and axis: 5 from the edge and 5 from the center
// leave 80.
void D3dFisheyePanoramaRenderer::setCeilingParams(int startAngle, int angularWidth,
                                                  int degreesFromEdge, int degreesFromCenter) {
    if (!ceilingPanoramaParamsValid(startAngle, angularWidth, degreesFromEdge, degreesFromCenter)) {
        throw std::invalid_argument("Bad ceiling mount params");
    }
    shape_.wall = false;
    shape_.azimuthStart = radians(startAngle);
    shape_.azimuthRange = radians(angularWidth);
    shape_.radialStart = radians(degreesFromEdge);
    shape_.radialRange = radians(90 - degreesFromEdge - degreesFromCenter);
    rebuild_ = true;
}

void D3dFisheyePanoramaRenderer::setWallParams(int startAngle, int angularWidth, int degreesFromTop,
                                               int degreesFromBottom) {
    if (!wallPanoramaParamsValid(startAngle, angularWidth, degreesFromTop, degreesFromBottom)) {
        throw std::invalid_argument("Bad wall mount params");
    }
    shape_.wall = true;
    shape_.azimuthStart = radians(startAngle);
    shape_.azimuthRange = radians(angularWidth);
    shape_.radialStart = radians(degreesFromTop);
    // A wall view spans 180 degrees from top to bottom. Margins of 90 and 90 are accepted and
    // leave a range of 0, for which update returns before building a mesh.
    shape_.radialRange = radians(180 - degreesFromTop - degreesFromBottom);
    rebuild_ = true;
}

void D3dFisheyePanoramaRenderer::setImageParams(const BasicRectSize<int>& size,
                                                const BasicPoint<int>& center, double focalLength) {
    image_.size = size;
    image_.center = center;
    image_.focalLength = focalLength;
    rebuild_ = true;
}

// Turns the angular extent into whole pixels, dropping fractions: 360 degrees is 6.2832 radians,
// or 6433 pixels, and 80 degrees is 1429. The doubled layout halves the width and doubles the
// height after that truncation, and a wall shape ignores it.
BasicRectSize<int> D3dFisheyePanoramaRenderer::virtualFrameSize() const {
    auto width = static_cast<int>(shape_.azimuthRange * kVirtualPixelsPerRadian);
    auto height = static_cast<int>(shape_.radialRange * kVirtualPixelsPerRadian);
    if (shape_.doubled && !shape_.wall) {
        width /= 2;
        height *= 2;
    }
    return {width, height};
}

void D3dFisheyePanoramaRenderer::update(const BasicRectSize<int>&,
                                        const BasicRectangle<int>& position) {
    // A zero extent would give a frame of zero width or height, by which the projection below
    // divides.
    if (!device_ || shape_.azimuthRange == 0.0f || shape_.radialRange == 0.0f) {
        return;
    }
    if (rebuild_) {
        rebuild();
    }
    const BasicRectSize<int> frame = virtualFrameSize();
    BasicRectangle<int> source;
    // KeepAspectRatio lets fitViewPort choose both the source part and the target rectangle.
    // Otherwise the view port alone picks the source and the picture is stretched over the whole
    // position.
    if (fillMode_ == fillmode::KeepAspectRatio) {
        fitViewPort(position, frame, viewPort_, source, videoPosition_);
    } else {
        source.left = static_cast<int>(viewPort_.left * frame.width);
        source.top = static_cast<int>(viewPort_.top * frame.height);
        source.right = source.left + static_cast<int>(viewPort_.width() * frame.width);
        source.bottom = source.top + static_cast<int>(viewPort_.height() * frame.height);
        videoPosition_ = position;
    }
    const auto w = static_cast<float>(frame.width);
    const auto h = static_cast<float>(frame.height);
    // The mesh covers the unit square, so source pixels are scaled back to 0..1. A stretched view
    // port from 0.25 to 0.75 of 6433 pixels gives 1608 to 4824, about 0.25 to 0.75 again. Bottom
    // comes before top to make y grow downwards.
    projection_ = makeOrthoOffCenterLH(
        static_cast<float>(source.left) / w, static_cast<float>(source.right) / w,
        static_cast<float>(source.bottom) / h, static_cast<float>(source.top) / h, 0, 1);
}

// Clears rebuild_ only after both buffers are written. An early return or an exception leaves it
// set, so the next update tries again.
void D3dFisheyePanoramaRenderer::rebuild() {
    // Until the host gives the image parameters there is nothing to map.
    if (image_.size.width <= 0 || image_.size.height <= 0) {
        logf(kLog, log::Debug, "No fisheye image size, panorama mesh waits");
        return;
    }
    grid_ = panoramaGrid(shape_, step_);
    // Each row takes a strip of 2 * (columns + 1) indices, the length draw steps by. With 10 rows
    // of 36 columns that is 740 indices, and 12 * 37 = 444 vertices.
    const uint64_t vertexCount = (grid_.rows + 2) * (grid_.columns + 1);
    const uint64_t indexCount = grid_.rows * (grid_.columns + 1) * 2;
    // Dropped before creation, so if creating a buffer throws, draw finds a null pointer and
    // returns.
    vertexBuffer_.reset();
    indexBuffer_.reset();
    const auto vertexBytes = static_cast<uint32_t>(vertexCount * sizeof(MeshVertex));
    vertexBuffer_ = createMeshVertexBuffer(*device_.get(), vertexBytes);
    indexBuffer_ = createMeshIndexBuffer(*device_.get(), static_cast<uint32_t>(indexCount));
    const std::vector<MeshVertex> vertices =
        panoramaVertices(shape_, grid_, LensMapping::of(image_));
    const std::vector<uint16_t> indices = panoramaIndices(shape_, grid_);
    win32::HRESULT written = writeMeshVertices(*vertexBuffer_.get(), vertices, vertexBytes);
    if (win32::succeeded(written)) {
        written =
            writeMeshIndices(*indexBuffer_.get(), indices, static_cast<uint32_t>(indexCount * 2));
    }
    if (!win32::succeeded(written)) {
        logf(kLog, log::Notice, "Failed to lock vertex buffer: 0x%x",
             static_cast<uint32_t>(written));
        return;
    }
    rebuild_ = false;
}

void D3dFisheyePanoramaRenderer::draw(ComPtr<d3d9::IDirect3DTexture9> texture) {
    if (!device_ || !vertexBuffer_ || !indexBuffer_) {
        return;
    }
    d3d9::IDirect3DDevice9& device = *device_.get();
    const d3d9::Matrix view = toDeviceMatrix(view_);
    const d3d9::Matrix projection = toDeviceMatrix(projection_);
    device.SetTransform(d3d9::TransformState::View, &view);
    device.SetTransform(d3d9::TransformState::Projection, &projection);
    // Returning here is still before bindMesh, so there is nothing to unbind.
    if (!setMeshViewport(device, videoPosition_)) {
        return;
    }
    bindMesh(device, *vertexBuffer_.get(), *indexBuffer_.get(), texture.get());
    // A strip of n indices makes n - 2 triangles: 36 columns give 74 indices and 72 triangles, two
    // per grid cell. Drawing each row as its own strip needs no joining triangles between rows.
    const auto stripLength = static_cast<uint32_t>(2 * (grid_.columns + 1));
    const auto triangles = static_cast<uint32_t>(2 * grid_.columns);
    for (uint32_t s = 0; s < grid_.rows; ++s) {
        device.DrawIndexedPrimitive(d3d9::PrimitiveType::TriangleStrip, 0, s * stripLength,
                                    stripLength, s * stripLength, triangles);
    }
    unbindMesh(device);
}

}  // namespace quorvel
