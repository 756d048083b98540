#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

#include "foundation/base/media_types.h"

namespace quorvel::ffmpeg {

// A hardware device that FFmpeg decodes on. The decoder factory makes one per GPU
// decoder it hands out and shares it with that decoder's driver, which asks it for
// the decoder to open, the pixel format of GPU pictures and a device reference for
// the codec context. Used from the decoder pool thread that serves the driver; an
// implementation keeps no state that changes after construction.
class AccelerationContext {
public:
    virtual ~AccelerationContext();

    // A new reference to the FFmpeg hardware device context, or null when there is
    // none. The caller owns it (a codec context frees its hw_device_ctx itself).
    virtual AVBufferRef* getDeviceRef() = 0;
    // The pixel format of pictures that stay on the device.
    virtual AVPixelFormat getPixelFormat() const = 0;
    // The decoder to open on this device, or null when the track decodes in software.
    virtual const AVCodec* findDecoder(mtype::MediaType type, mtype::CodecType codec) const = 0;
    // Surfaces a filter graph must add to the device's pool beyond the decoder's own.
    virtual uint64_t extraHardwareFrames() const = 0;
    // The device's name for a filter graph's device option; empty for the default.
    virtual std::string deviceName() const = 0;

    // The filter that moves software pictures onto the device.
    std::string hwUploadFilter(uint64_t extraFrames) const;
};

}  // namespace quorvel::ffmpeg
