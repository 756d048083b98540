#pragma once

#include <cstdint>

#include "platform/win32/com_types.h"

// The values that cross the Direct3D 9 interfaces: formats, pools, states, and the
// small records of rectangles, viewports and locks. Written from what the engine
// passes; the numbers are the ones callers have always used, so they stay.
namespace quorvel::d3d9 {

constexpr uint32_t makeFourCc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

enum class Format : uint32_t {
    Unknown = 0,
    A8R8G8B8 = 21,
    X8R8G8B8 = 22,
    Index16 = 101,
    Yv12 = makeFourCc('Y', 'V', '1', '2'),
    Yuy2 = makeFourCc('Y', 'U', 'Y', '2'),
    Nv12 = makeFourCc('N', 'V', '1', '2'),
};

enum class Pool : uint32_t { Default = 0, Managed = 1, SystemMem = 2 };

namespace usage {
inline constexpr uint32_t kRenderTarget = 0x1;
inline constexpr uint32_t kWriteOnly = 0x8;
inline constexpr uint32_t kDynamic = 0x200;
}  // namespace usage

namespace lock {
inline constexpr uint32_t kReadOnly = 0x10;
inline constexpr uint32_t kDiscard = 0x2000;
}  // namespace lock

namespace clear {
inline constexpr uint32_t kTarget = 0x1;
inline constexpr uint32_t kZBuffer = 0x2;
inline constexpr uint32_t kStencil = 0x4;
}  // namespace clear

// Flexible vertex format bits: a position of three floats and one pair of texture
// coordinates is the only layout this device draws.
namespace fvf {
inline constexpr uint32_t kXyz = 0x002;
inline constexpr uint32_t kTex1 = 0x100;
}  // namespace fvf

enum class RenderState : uint32_t {
    ZEnable = 7,
    SrcBlend = 19,
    DestBlend = 20,
    CullMode = 22,
    AlphaBlendEnable = 27,
    Lighting = 137,
};

enum class Cull : uint32_t { None = 1, Clockwise = 2, CounterClockwise = 3 };

enum class Blend : uint32_t { Zero = 1, One = 2, SrcAlpha = 5, InvSrcAlpha = 6 };

enum class SamplerState : uint32_t {
    AddressU = 1,
    AddressV = 2,
    BorderColor = 4,
    MagFilter = 5,
    MinFilter = 6,
    MipFilter = 7,
    MaxAnisotropy = 10,
};

enum class TextureAddress : uint32_t { Wrap = 1, Mirror = 2, Clamp = 3, Border = 4 };

enum class TextureFilter : uint32_t { None = 0, Point = 1, Linear = 2, Anisotropic = 3 };

enum class TransformState : uint32_t { View = 2, Projection = 3, World = 256 };

enum class PrimitiveType : uint32_t {
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleStrip = 5,
    TriangleFan = 6,
};

enum class ResourceType : uint32_t { Surface = 1, Texture = 3, VertexBuffer = 6, IndexBuffer = 7 };

// Result codes the engine tests for.
inline constexpr win32::HRESULT kDeviceLost = static_cast<win32::HRESULT>(0x88760868u);
inline constexpr win32::HRESULT kInvalidCall = static_cast<win32::HRESULT>(0x8876086Cu);
inline constexpr win32::HRESULT kNotAvailable = static_cast<win32::HRESULT>(0x8876086Au);
inline constexpr win32::HRESULT kOutOfVideoMemory = static_cast<win32::HRESULT>(0x8876017Cu);
inline constexpr win32::HRESULT kWasStillDrawing = static_cast<win32::HRESULT>(0x8876021Cu);

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

struct LockedRect {
    int32_t pitch = 0;
    void* bits = nullptr;
};

struct Viewport {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float minZ = 0.0f;
    float maxZ = 1.0f;
};

// Row-major, applied to row vectors: a point p becomes p * m.
struct Matrix {
    float m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

struct SurfaceDesc {
    Format format = Format::Unknown;
    ResourceType type = ResourceType::Surface;
    uint32_t usage = 0;
    Pool pool = Pool::Default;
    uint32_t multiSampleType = 0;
    uint32_t multiSampleQuality = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct VertexBufferDesc {
    uint32_t size = 0;
    uint32_t usage = 0;
    uint32_t fvf = 0;
    Pool pool = Pool::Default;
};

struct AdapterIdentifier {
    char driver[512] = {};
    char description[512] = {};
    char deviceName[32] = {};
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
};

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshRate = 0;
    Format format = Format::Unknown;
};

}  // namespace quorvel::d3d9
