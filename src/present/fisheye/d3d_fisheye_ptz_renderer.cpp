/*
 * Draws the fisheye image on a hemisphere mesh seen by a virtual camera at its center. setDevice
 * creates the buffers and writes the indices, which depend only on the mesh step, while update
 * fills the vertices when the image parameters or the sizes have changed. Pan, tilt, mount and
 * field of view touch only the view and projection matrices, so moving the camera never rewrites
 * the mesh. The setters work without a device, and draw returns at once until the buffers exist.
 */
#include "present/fisheye/d3d_fisheye_ptz_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/log/logger.h"
#include "present/fisheye/d3d_mesh_buffers.h"

namespace quorvel {

namespace {

const Logger kLog("d3dfisheye");
const Logger kMeshLog("d3dmesh");

constexpr float kPi = 3.1415927f;

float radians(double degrees) {
    return static_cast<float>(degrees) * kPi / 180.0f;
}

std::string sizeText(const BasicRectSize<int>& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string pointText(const BasicPoint<int>& point) {
    return "(" + std::to_string(point.x) + "," + std::to_string(point.y) + ")";
}

std::string positionText(const BasicRectangle<int>& position) {
    return "[(" + std::to_string(position.left) + "," + std::to_string(position.top) + ") (" +
           std::to_string(position.width()) + "x" + std::to_string(position.height()) + ")]";
}

// Runs in the constructor's initializer list, so a bad step throws before it can divide by zero.
// The limit of 180 keeps at least one stack, and a remainder is dropped: a step of 7 gives 51
// slices.
int divisions(int total, int stepDegrees) {
    if (stepDegrees < 1 || stepDegrees > 180) {
        throw std::invalid_argument("Bad fisheye mesh step");
    }
    return total / stepDegrees;
}

// preMultiply changes its first argument in place, so the work is done on a copy of the right
// factor.
Matrix product(const Matrix& left, const Matrix& right) {
    Matrix result = right;
    preMultiply(result, left);
    return result;
}

}  // namespace

// The default member values for mount type and up vector are already in place when setPanTilt
// reads them. The projection stays the identity until an update brings a pane size.
D3dFisheyePtzRenderer::D3dFisheyePtzRenderer(int stepDegrees)
    : slices_(divisions(360, stepDegrees)),
      stacks_(divisions(180, stepDegrees)),
      view_(identity()),
      projection_(identity()) {
    setPanTilt(0, 30);
    setFieldOfView(45);
}

// Passing a null device just releases everything. Otherwise the new vertex buffer starts without
// contents, so meshStale_ is set to make the next update fill it even if no size has changed.
void D3dFisheyePtzRenderer::setDevice(ComPtr<d3d9::IDirect3DDevice9> device) {
    releaseDeviceResources();
    device_ = std::move(device);
    if (!device_) {
        return;
    }
    // One vertex per slice and stack plus a single extra one. A step of 5 gives 72 * 36 + 1 =
    // 2593; the finest step, 1, gives 64801, which still fits the 16-bit indices.
    const auto vertexBytes = static_cast<uint32_t>(
        (static_cast<size_t>(slices_) * static_cast<size_t>(stacks_) + 1) * sizeof(MeshVertex));
    vertexBuffer_ = createMeshVertexBuffer(*device_.get(), vertexBytes);
    points_ = hemispherePoints(slices_, stacks_);
    const std::vector<uint16_t> indices = hemisphereIndices(slices_, stacks_);
    const auto count = static_cast<uint32_t>(indices.size());
    indexBuffer_ = createMeshIndexBuffer(*device_.get(), count);
    if (!win32::succeeded(writeMeshIndices(*indexBuffer_.get(), indices, count * 2))) {
        throw std::runtime_error("Failed to lock index buffer");
    }
    meshStale_ = true;
}

void D3dFisheyePtzRenderer::releaseDeviceResources() {
    vertexBuffer_.reset();
    indexBuffer_.reset();
    device_.reset();
}

void D3dFisheyePtzRenderer::setImageParams(const BasicRectSize<int>& size,
                                           const BasicPoint<int>& center, double focalLength) {
    logf(kLog, log::Debug, "Fisheye params: size %s, center %s, radius %f", sizeText(size),
         pointText(center), focalLength);
    image_.size = size;
    image_.center = center;
    image_.focalLength = focalLength;
    meshStale_ = true;
}

// Limits the angle to kMinFieldOfView..kMaxFieldOfView, so 180 becomes 179. std::clamp hands a NaN
// back unchanged because its comparisons are all false, hence the separate test that turns it into
// the minimum.
void D3dFisheyePtzRenderer::setFieldOfView(double degrees) {
    logf(kLog, log::Debug, "FOV %f", degrees);
    const double clamped = std::clamp(degrees, kMinFieldOfView, kMaxFieldOfView);
    if (clamped != degrees || std::isnan(degrees)) {
        logf(kLog, log::Notice, "Field of view %f out of range, using %f", degrees,
             std::isnan(degrees) ? kMinFieldOfView : clamped);
    }
    fieldOfView_ = radians(std::isnan(degrees) ? kMinFieldOfView : clamped);
    updateProjection();
}

// The aspect ratio is the pane's; until the pane has a size the projection waits
// for the update that brings one.
void D3dFisheyePtzRenderer::updateProjection() {
    if (position_.width() <= 0 || position_.height() <= 0) {
        logf(kLog, log::Debug, "No pane size yet %s, projection left as it is",
             positionText(position_));
        return;
    }
    const float aspect =
        static_cast<float>(position_.width()) / static_cast<float>(position_.height());
    projection_ = makePerspectiveFovLH(fieldOfView_, aspect, kNearPlane, kFarPlane);
}

// Setting the same type again keeps the current pan and tilt; a real change resets them. The up
// vector must be renewed first, since setPanTilt builds the view matrix from it.
void D3dFisheyePtzRenderer::setMountType(fisheye::FisheyeMountType type) {
    if (type == mountType_) {
        return;
    }
    mountType_ = type;
    setUpVector();
    if (mountType_ == fisheye::Ceiling) {
        setPanTilt(0, 30);
    } else {
        setPanTilt(0, 0);
    }
}

void D3dFisheyePtzRenderer::setMountAngle(double degrees) {
    if (degrees == mountAngle_) {
        return;
    }
    mountAngle_ = degrees;
    setUpVector();
    // Applies the stored pan and tilt again because the wall's upper tilt limit depends on the
    // angle. A tilt of 80 drops to 69 when the angle becomes 20, and stays 69 if the angle goes
    // back to 0.
    setPanTilt(pan_, tilt_);
}

// The ceiling vector is fixed and ignores the mount angle. For a wall, an angle of 0 gives (0, 1,
// 0) and 20 gives about (0, 0.94, -0.34).
void D3dFisheyePtzRenderer::setUpVector() {
    if (mountType_ == fisheye::Ceiling) {
        up_ = {0.0f, 0.0f, -1.0f};
        return;
    }
    const float m = radians(mountAngle_);
    up_ = {0.0f, std::cos(m), -std::sin(m)};
}

// Clamps the angles for the mount, turns them into a viewing direction and rebuilds the view
// matrix. The log line shows the values as requested; pan_ and tilt_ keep the clamped ones.
void D3dFisheyePtzRenderer::setPanTilt(double pan, double tilt) {
    logf(kLog, log::Debug, "Pan %f, Tilt %f (up is %s)", pan, tilt,
         "(" + std::to_string(up_.x) + ", " + std::to_string(up_.y) + ", " + std::to_string(up_.z) +
             ")");
    Point direction{};
    if (mountType_ == fisheye::Ceiling) {
        // At a tilt of 0 the direction would run along the z axis, parallel to the up vector, and
        // the look-at matrix would have no sideways axis. Pan is left unlimited, as it goes round
        // the circle. Pan 0 and tilt 30 give about (0, 0.5, 0.87).
        tilt = std::max(std::min(tilt, 90.0), 1.0);
        const float a = radians(90.0 - pan);
        const float b = radians(90.0 - tilt);
        direction = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
    } else {
        pan = std::max(std::min(pan, 90.0), -90.0);
        tilt = std::max(std::min(tilt, 89.0 - mountAngle_), -89.0);
        const Matrix aim = product(makeRotationX(radians(tilt)), makeRotationY(-radians(pan)));
        // The mount rotation is applied last, to a direction already panned and tilted, so both
        // angles are relative to the tilted camera.
        direction = transformCoord(transformCoord({0.0f, 0.0f, 1.0f}, aim),
                                   makeRotationX(radians(mountAngle_)));
    }
    pan_ = pan;
    tilt_ = tilt;
    view_ = makeLookAtLH({0.0f, 0.0f, 0.0f}, direction, up_);
}

void D3dFisheyePtzRenderer::update(const BasicRectSize<int>& videoSize,
                                   const BasicRectangle<int>& position) {
    // A stale mesh gets past this test even when the sizes are unchanged; that is how new image
    // parameters or a new device take effect.
    if (!meshStale_ && videoSize == videoSize_ && position == position_) {
        return;
    }
    logf(kLog, log::Debug, "Frame size %s, position %s", sizeText(videoSize),
         positionText(position));
    videoSize_ = videoSize;
    position_ = position;
    if (vertexBuffer_) {
        // Cleared even if the fill finds no image size: retrying would not help before
        // setImageParams, which sets the flag again. Without a vertex buffer the flag stays as it
        // is.
        meshStale_ = false;
        fillVertexBuffer();
    }
    updateProjection();
}

void D3dFisheyePtzRenderer::fillVertexBuffer() {
    if (image_.size.width <= 0 || image_.size.height <= 0) {
        logf(kLog, log::Debug, "No fisheye image size, mesh left empty");
        return;
    }
    const std::vector<MeshVertex> vertices = hemisphereVertices(points_, LensMapping::of(image_));
    // Tested once here to spare the loop over thousands of vertices when the mesh log is off.
    if (kMeshLog.isEnabled(log::Debug)) {
        logVertices(vertices);
    }
    writeMeshVertices(*vertexBuffer_.get(), vertices,
                      static_cast<uint32_t>(points_.size() * sizeof(MeshVertex)));
}

// Needs vertices in the same order as points_, since both are read with one index. A heading is
// written whenever z differs from that of the vertex before.
void D3dFisheyePtzRenderer::logVertices(const std::vector<MeshVertex>& vertices) const {
    const LensMapping lens = LensMapping::of(image_);
    float previousZ = -1.0f;
    for (size_t i = 0; i < vertices.size(); ++i) {
        const HemispherePoint& point = points_[i];
        const MeshVertex& vertex = vertices[i];
        if (point.z != previousZ) {
            logf(kMeshLog, log::Debug, "======== Z = %f", point.z);
            previousZ = point.z;
        }
        const float r = fisheyeProjectionRadius(point.elevation, lens.focalLength, lens.projection);
        logf(kMeshLog, log::Debug, "==== theta=%f, phi=%f, (%f, %f, %f)", point.azimuth,
             point.elevation, point.x, point.y, point.z);
        logf(kMeshLog, log::Debug, "center = (%f, %f), radius = (%f, %f)", lens.centerU,
             lens.centerV, r / lens.width, r / lens.height);
        logf(kMeshLog, log::Debug, "u, v = %f, %f", vertex.u, vertex.v);
    }
}

void D3dFisheyePtzRenderer::draw(ComPtr<d3d9::IDirect3DTexture9> texture) {
    if (!device_ || !vertexBuffer_ || !indexBuffer_) {
        return;
    }
    d3d9::IDirect3DDevice9& device = *device_.get();
    const d3d9::Matrix view = toDeviceMatrix(view_);
    const d3d9::Matrix projection = toDeviceMatrix(projection_);
    device.SetTransform(d3d9::TransformState::View, &view);
    device.SetTransform(d3d9::TransformState::Projection, &projection);
    if (!setMeshViewport(device, position_)) {
        return;
    }
    bindMesh(device, *vertexBuffer_.get(), *indexBuffer_.get(), texture.get());
    // A strip closes its ring by repeating the first pair of vertices: 72 slices take 146 indices
    // for 144 triangles over 144 different vertices.
    const auto stripLength = static_cast<uint32_t>(2 * (slices_ + 1));
    const auto slices = static_cast<uint32_t>(slices_);
    if (stacks_ != 1) {
        for (uint32_t r = 0; r + 1 < static_cast<uint32_t>(stacks_); ++r) {
            device.DrawIndexedPrimitive(d3d9::PrimitiveType::TriangleStrip, 0, r * stripLength,
                                        2 * slices, r * stripLength, 2 * slices);
        }
    }
    // The fan's indices follow those of the stacks_ - 1 strips, at 35 * 146 = 5110 for a step of
    // 5. It needs slices + 2 indices for its triangles, and with a single stack it is the whole
    // mesh.
    const uint32_t fanStart = static_cast<uint32_t>(stacks_ - 1) * stripLength;
    device.DrawIndexedPrimitive(d3d9::PrimitiveType::TriangleFan, 0, fanStart, slices + 2, fanStart,
                                slices);
    unbindMesh(device);
}

}  // namespace quorvel
