/*
 * Puts an FFmpeg picture's planes into a MediaFrame without copying them, and allocates new
 * pictures to wrap. allocPicture fills in an AVFrame, has FFmpeg attach its memory and hands it to
 * wrapPicture. Ownership passes only when wrapPicture returns a frame, so allocPicture frees the
 * picture itself after a null.
 */
#include "decode/convert/ffmpeg_picture.h"

#include <utility>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "decode/frames/plane_layout.h"

namespace quorvel {

MediaFramePtr wrapPicture(AVFrame* picture, uint32_t format) {
    if (toAvPixelFormat(format) == AV_PIX_FMT_NONE || picture->data[0] == nullptr) {
        return nullptr;
    }
    MediaFrame::Builder builder(mtype::Video, format, &FfmpegFrameDeleter::instance());
    builder.width(static_cast<uint64_t>(picture->width))
        .height(static_cast<uint64_t>(picture->height));
    std::array<MediaDataBuffer, MediaFrame::kMaxBuffers> planes{};
    std::size_t count = 0;
    while (count < planes.size() && picture->data[count] != nullptr) {
        const auto stride = static_cast<uint64_t>(picture->linesize[count]);
        const uint64_t bytes =
            stride * planeRows(format, count, static_cast<uint64_t>(picture->height));
        planes[count] = MediaDataBuffer(picture->data[count], bytes, stride, 0, bytes);
        ++count;
    }
    // FFmpeg's planar 4:2:0 order is Y, U, V, while a YV12 frame has V before U.
    if (format == frameformat::YV12 && count == 3) {
        std::swap(planes[1], planes[2]);
    }
    builder.buffers(planes.data(), count);
    MediaFramePtr frame(builder.buildNew());
    frame->setCustomData(picture, MediaFrame::CustomDataHint::AvFrame);
    return frame;
}

MediaFramePtr allocPicture(uint32_t format, int32_t width, int32_t height) {
    AVFrame* picture = av_frame_alloc();
    if (picture == nullptr) {
        return nullptr;
    }
    picture->format = toAvPixelFormat(format);
    picture->width = width;
    picture->height = height;
    // Needs format, width and height set first. Alignment 0 lets FFmpeg choose, so a row can be
    // longer than the width needs; wrapPicture therefore takes the stride from linesize.
    if (av_frame_get_buffer(picture, 0) < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    MediaFramePtr frame = wrapPicture(picture, format);
    if (!frame) {
        av_frame_free(&picture);
    }
    return frame;
}

}  // namespace quorvel
