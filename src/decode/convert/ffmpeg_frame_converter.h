#pragma once

#include <cstdint>
#include <functional>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "decode/convert/frame_converter.h"

namespace quorvel {

// Converts with swscale (fast bilinear), keeping one scaling context so a stream
// of equal frames reuses it. GPU pictures (DXVA2, VA-API) are first copied into
// system memory and cropped by what their FFmpeg frame still asks to remove; a
// picture FFmpeg has already cropped is not cropped again. Not thread-safe.
class FfmpegFrameConverter : public FrameConverter {
public:
    // Copies a GPU picture into `destination` (empty, as av_frame_alloc gives it);
    // returns 0 or a negative FFmpeg error.
    using Download = std::function<int(const AVFrame& surface, AVFrame* destination)>;

    // Downloads with av_hwframe_transfer_data.
    FfmpegFrameConverter();
    explicit FfmpegFrameConverter(Download download);
    ~FfmpegFrameConverter() override;

    FfmpegFrameConverter(const FfmpegFrameConverter&) = delete;
    FfmpegFrameConverter& operator=(const FfmpegFrameConverter&) = delete;

    uint64_t getFrameSize(uint64_t width, uint64_t height, uint32_t format) override;
    void convert(const MediaFramePtr& source, uint32_t format, uint8_t* buffer,
                 uint64_t size) override;

    // Scales the source picture into `destination`'s planes at its width and height.
    void convert(const MediaFramePtr& source, const MediaFramePtr& destination);
    // A new FFmpeg-backed frame in `format`, of the source picture's size or the
    // given one. Throws std::runtime_error "Failed to allocate new MediaFrame" when
    // FFmpeg has no memory for it.
    MediaFramePtr convert(const MediaFramePtr& source, uint32_t format);
    MediaFramePtr convert(const MediaFramePtr& source, uint32_t format, int32_t width,
                          int32_t height);

    // Replaces `frame` by a frame showing the region from (left, top) to (right,
    // bottom) of the same FFmpeg picture, widened to even edges. The old frame is
    // left as it was for any other holder. Throws std::invalid_argument
    // "Unsupported media type", "Unsupported frame data", "Unsupported format" or
    // "Invalid crop region specified".
    void crop(MediaFramePtr& frame, int32_t left, int32_t top, uint64_t right, uint64_t bottom);

private:
    // The picture to read: `source` itself, or its GPU picture downloaded and cropped.
    MediaFramePtr readablePicture(const MediaFramePtr& source) const;
    void scale(const MediaFramePtr& picture, const MediaFramePtr& destination);

    Download download_;
    SwsContext* context_ = nullptr;
};

}  // namespace quorvel
