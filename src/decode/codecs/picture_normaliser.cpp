/*
 * Brings software pictures to limited-range I420 and leaves alone those that have it already.
 * normalise asks routeOf for the way: wrap the picture, throw, or convert through swscale into a
 * newly allocated frame. scalerFor supplies the scaling context and keeps it for the next picture
 * of the same shape. The source picture is freed only once the converted one is complete, so the
 * earlier exits of the conversion leave it with the caller.
 */
#include "decode/codecs/picture_normaliser.h"

#include <string>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "decode/codecs/decode_error.h"
#include "decode/codecs/frame_wrapping.h"
#include "decode/frames/frame_format.h"

namespace quorvel::ffmpeg {

namespace {

// Pictures keep their size, so the filter only resamples chroma; the fast one
// converts a 1080p picture in about half the time of the CLI's bicubic default.
constexpr int64_t kScalerFlags = SWS_FAST_BILINEAR;

// A picture with no range given counts as limited, since only the explicit JPEG range matches.
bool markedFullRange(const AVFrame& picture) {
    return picture.color_range == AVCOL_RANGE_JPEG;
}

std::string formatName(int format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : std::to_string(format);
}

}  // namespace

PictureRoute routeOf(const AVFrame& picture) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    // The yuvj420p format has the same plane layout but its own format value, so it fails this
    // test and is converted even when its range is not marked.
    if (format == AV_PIX_FMT_YUV420P && !markedFullRange(picture)) {
        return PictureRoute::AsItIs;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // An unknown format has no descriptor, so the null test must come before the flags are read.
    // Hardware formats are refused because their data pointers are not planes swscale could read.
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 ||
        sws_isSupportedInput(format) <= 0) {
        return PictureRoute::Unconvertible;
    }
    return PictureRoute::Convert;
}

PictureNormaliser::~PictureNormaliser() {
    sws_freeContext(scaler_);
}

MediaFramePtr PictureNormaliser::normalise(AVFrame* picture) {
    switch (routeOf(*picture)) {
        case PictureRoute::AsItIs:
            return wrapVideoFrame(picture, frameformat::I420, nullptr);
        case PictureRoute::Unconvertible:
            throw DecodeError("Unsupported pixel format " + formatName(picture->format));
        case PictureRoute::Convert:
            break;
    }
    // Fetched before the frame is allocated: a throw from here leaves nothing to undo.
    SwsContext* scaler = scalerFor(*picture);
    MediaFramePtr converted = allocFrame(frameformat::I420, picture->width, picture->height);
    if (!converted) {
        return nullptr;
    }
    auto* out = static_cast<AVFrame*>(converted->getCustomData());
    out->color_range = AVCOL_RANGE_MPEG;
    sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, out->data,
              out->linesize);
    av_frame_free(&picture);
    return converted;
}

SwsContext* PictureNormaliser::scalerFor(const AVFrame& picture) {
    const Shape shape{picture.width, picture.height, picture.format, markedFullRange(picture)};
    // shape_ may still describe an earlier context after a failed rebuild, so the null test on
    // scaler_ is needed too.
    if (scaler_ != nullptr && shape == shape_) {
        return scaler_;
    }
    sws_freeContext(scaler_);
    scaler_ = sws_alloc_context();
    if (scaler_ == nullptr) {
        throw DecodeError("Failed to allocate a scaling context");
    }
    // swscale takes the yuvj formats and grey as full range by itself; a picture
    // marked full range in another format has to be said so.
    av_opt_set_int(scaler_, "srcw", shape.width, 0);
    av_opt_set_int(scaler_, "srch", shape.height, 0);
    av_opt_set_int(scaler_, "src_format", shape.format, 0);
    av_opt_set_int(scaler_, "src_range", shape.fullRange ? 1 : 0, 0);
    av_opt_set_int(scaler_, "dstw", shape.width, 0);
    av_opt_set_int(scaler_, "dsth", shape.height, 0);
    av_opt_set_int(scaler_, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(scaler_, "dst_range", 0, 0);
    av_opt_set_int(scaler_, "sws_flags", kScalerFlags, 0);
    if (sws_init_context(scaler_, nullptr, nullptr) < 0) {
        sws_freeContext(scaler_);
        // Cleared so that neither the next call nor the destructor touches the freed context; the
        // next picture tries again from the start.
        scaler_ = nullptr;
        throw DecodeError("Failed to create a scaling context for " + formatName(shape.format) +
                          " pictures of " + std::to_string(shape.width) + "x" +
                          std::to_string(shape.height));
    }
    shape_ = shape;
    return scaler_;
}

}  // namespace quorvel::ffmpeg
