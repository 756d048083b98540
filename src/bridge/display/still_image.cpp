/*
 * Turns a decoded frame into pixels in a caller's bitmap, and prepares frames for a dewarper by
 * bringing them to I420 first.
 */
#include "bridge/display/still_image.h"

#include <stdexcept>

#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "decode/frames/media_data_buffer.h"
#include "present/fisheye/frame_transformer.h"

namespace quorvel {

void writeStillImage(FfmpegFrameConverter& converter, const MediaFramePtr& frame, uint8_t* pixels,
                     int64_t stride) {
    constexpr int64_t kBytesPerPixel = 3;
    const auto width = static_cast<int64_t>(frame->getWidth());
    const auto height = static_cast<int64_t>(frame->getHeight());
    // A row of 33 pixels needs 99 bytes, so a stride of 98 is refused; negative strides fail here
    // too, before the casts to unsigned below.
    if (stride < width * kBytesPerPixel) {
        throw std::invalid_argument("Stride too small");
    }
    const auto bytes = static_cast<uint64_t>(stride * height);
    // The plane wraps the caller's memory, so the conversion writes straight into it; pixels must
    // have room for stride times height bytes, 1700 for a stride of 100 and 17 rows.
    const MediaDataBuffer plane(pixels, bytes, static_cast<uint64_t>(stride), 0, bytes);
    const MediaFramePtr image(
        MediaFrame::Builder(mtype::Video, frameformat::BGR24, &GenericFrameDeleter::instance())
            .width(frame->getWidth())
            .height(frame->getHeight())
            .buffers(&plane, 1)
            .buildNew());
    converter.convert(frame, image);
}

MediaFramePtr dewarpFrame(FrameTransformer& dewarper, const MediaFramePtr& frame) {
    if (frame->getFormat() == frameformat::I420) {
        return dewarper.transform(frame);
    }
    return dewarper.transform(FfmpegFrameConverter().convert(frame, frameformat::I420));
}

}  // namespace quorvel
