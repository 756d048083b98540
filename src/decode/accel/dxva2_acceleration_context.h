#pragma once

#include <cstdint>

#include "decode/accel/acceleration_context.h"

namespace quorvel::ffmpeg {

// H.264 decoding on a DXVA2 device: a Direct3D 9Ex device made for decoding only,
// a DXVA2 device manager bound to it with an open device handle, and the FFmpeg
// "dxva2" device context around the manager. Made on the thread that asks the
// decoder factory for a decoder; the device is multithreaded because FFmpeg and the
// presentation side touch its surfaces from their own threads.
class Dxva2AccelerationContext : public AccelerationContext {
public:
    // Builds everything on the Direct3D adapter `adapter` or throws: std::runtime_error
    // "Direct3D9Ex not available" when the system has none, "Failed to allocate
    // hardware device context" when FFmpeg has no "dxva2" device (always here),
    // d3d9::Direct3dError for a failed Direct3D or DXVA2 call. A failed construction
    // leaves nothing allocated.
    explicit Dxva2AccelerationContext(uint32_t adapter);
    // Drops this context's device reference; the device goes with the last one.
    ~Dxva2AccelerationContext() override;

    Dxva2AccelerationContext(const Dxva2AccelerationContext&) = delete;
    Dxva2AccelerationContext& operator=(const Dxva2AccelerationContext&) = delete;

    AVBufferRef* getDeviceRef() override;
    AVPixelFormat getPixelFormat() const override;
    // The H.264 decoder for H.264 video; null for every other track.
    const AVCodec* findDecoder(mtype::MediaType type, mtype::CodecType codec) const override;
    uint64_t extraHardwareFrames() const override;
    std::string deviceName() const override;

private:
    AVBufferRef* device_ = nullptr;
};

}  // namespace quorvel::ffmpeg
