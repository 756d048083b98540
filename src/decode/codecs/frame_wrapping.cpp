/*
 * Presents FFmpeg pictures as MediaFrames that point at the same pixels. allocFrame has FFmpeg
 * allocate a buffer and sends it through wrapVideoFrame, so new and existing pictures get their
 * planes described in one way. Ownership of the AVFrame moves only when a MediaFrame comes back.
 */
#include "decode/codecs/frame_wrapping.h"

#include <array>
#include <utility>

extern "C" {
#include <libavutil/error.h>
}

#include "decode/frames/frame_format.h"
#include "decode/frames/plane_layout.h"
#include "foundation/log/logger.h"

namespace quorvel::ffmpeg {

namespace {

const Logger kLog("ffmpegutils");

constexpr std::size_t kErrorTextBytes = 1024;

}  // namespace

MediaFramePtr wrapVideoFrame(AVFrame* frame, uint32_t format,
                             const std::shared_ptr<AccelerationContext>& accel) {
    if (format == frameformat::Unsupported) {
        logf(kLog, log::Notice, "Unexpected pixel format (format: %d, frame format: %d)", format,
             frame->format);
        return nullptr;
    }
    MediaFrame::Builder builder(mtype::Video, format, &FfmpegFrameDeleter::instance());
    builder.width(static_cast<uint64_t>(frame->width)).height(static_cast<uint64_t>(frame->height));
    // The data pointers of a GPU surface are not planes the CPU can read, so such a frame is
    // reached only through its custom data.
    const bool onDevice = accel && accel->getPixelFormat() == frame->format;
    if (!onDevice) {
        std::array<MediaDataBuffer, MediaFrame::kMaxBuffers> planes{};
        std::size_t count = 0;
        for (; count < planes.size() && frame->data[count] != nullptr; ++count) {
            const uint64_t stride = static_cast<uint64_t>(frame->linesize[count]);
            // The line size may include padding beyond the width, and the length counts it. A
            // 1080-row luma plane with a line size of 1920 spans 2073600 bytes.
            const uint64_t bytes =
                stride * planeRows(format, count, static_cast<uint64_t>(frame->height));
            MediaDataBuffer& plane = planes[count];
            plane.base = plane.data = frame->data[count];
            plane.stride = stride;
            plane.size = plane.length = bytes;
        }
        // FFmpeg orders planar chroma U then V, while YV12 wants V first. Only the descriptors
        // trade places, not the pixels.
        if (format == frameformat::YV12 && count == 3) {
            std::swap(planes[1], planes[2]);
        }
        builder.buffers(planes.data(), count);
    }
    MediaFramePtr wrapped(builder.buildNew());
    wrapped->setCustomData(frame, MediaFrame::CustomDataHint::AvFrame);
    return wrapped;
}

MediaFramePtr allocFrame(uint32_t format, int32_t width, int32_t height) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        logf(kLog, log::Error, "Failed to allocate avframe");
        return nullptr;
    }
    frame->format = toAvPixelFormat(format);
    frame->width = width;
    frame->height = height;
    // Reads the format, width and height set above, so they must come first. Alignment 0 lets
    // FFmpeg choose one for the CPU.
    const int result = av_frame_get_buffer(frame, 0);
    if (result < 0) {
        av_frame_free(&frame);
        std::array<char, kErrorTextBytes> text{};
        av_strerror(result, text.data(), text.size());
        logf(kLog, log::Error,
             "Failed to allocate buffer for avframe (format: %s, size: %dx%d, error: %d - %s)",
             format, width, height, result, text.data());
        return nullptr;
    }
    MediaFramePtr wrapped = wrapVideoFrame(frame, format, nullptr);
    // A null result left the AVFrame here, so it has to be freed.
    if (!wrapped) {
        av_frame_free(&frame);
    }
    return wrapped;
}

}  // namespace quorvel::ffmpeg
