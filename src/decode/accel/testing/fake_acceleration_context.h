#pragma once

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "decode/accel/acceleration_context.h"
#include "decode/accel/testing/fake_acceleration_control.h"

namespace quorvel::ffmpeg::testing {

// An acceleration context that works without a GPU. Its device is a real FFmpeg
// device context of a kind that needs no hardware to initialise and that no decoder
// accelerates with, so codec contexts holding it decode in software; its pixel
// format is the DXVA2 surface format, which FFmpeg never negotiates here. Tests make
// GPU pictures from software ones with upload() and read them back with download().
class FakeAccelerationContext : public AccelerationContext {
public:
    // Throws std::runtime_error with the control's message while it fails creation.
    explicit FakeAccelerationContext(std::shared_ptr<FakeAccelerationControl> control);
    ~FakeAccelerationContext() override;

    FakeAccelerationContext(const FakeAccelerationContext&) = delete;
    FakeAccelerationContext& operator=(const FakeAccelerationContext&) = delete;

    AVBufferRef* getDeviceRef() override;
    AVPixelFormat getPixelFormat() const override;
    // H.264 video only: the H.264 decoder, or, when the control failed the first
    // packet before this context was made, a decoder of another stream syntax, so
    // the first packet leaves the codec context without a pixel format.
    const AVCodec* findDecoder(mtype::MediaType type, mtype::CodecType codec) const override;
    uint64_t extraHardwareFrames() const override;
    std::string deviceName() const override;

    // A GPU picture of `picture`: its size and properties, this context's pixel
    // format and no planes; the pixels stay in a copy on the CPU side. The caller
    // frees it with av_frame_free. Null when memory runs out.
    AVFrame* upload(const AVFrame& picture) const;
    // Copies the pixels of an uploaded picture into `destination` (empty, as
    // av_frame_alloc gives it) in their software format. Returns 0, or
    // AVERROR(EINVAL) for a picture that upload() did not make.
    static int download(const AVFrame& surface, AVFrame* destination);

private:
    std::shared_ptr<FakeAccelerationControl> control_;
    bool firstPacketFailure_ = false;
    AVBufferRef* device_ = nullptr;
};

}  // namespace quorvel::ffmpeg::testing
