/*
 * Turns a frame of one format and size into another in three steps: make the picture readable,
 * describe both sides as swscale planes, then scale. The convert overloads differ in who owns the
 * destination, but they share readablePicture for the source and scale for the work. The scaling
 * context is the state carried from call to call, and scale replaces it when size or format
 * changes. Cropping stands apart: it moves no pixels and touches no context, but hands back a new
 * frame over the same FFmpeg buffers.
 */
#include "decode/convert/ffmpeg_frame_converter.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
}

#include "decode/codecs/frame_wrapping.h"
#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "decode/frames/plane_layout.h"

namespace quorvel {
namespace {

// Four entries because swscale takes arrays of four planes; entries a format does not use stay
// null with stride 0, which the staging copy relies on to stop.
struct PlaneTable {
    std::array<uint8_t*, 4> data{};
    std::array<int, 4> stride{};
};

// swscale reads and writes planes in FFmpeg order, Y, U, V; a YV12 frame holds
// them as Y, V, U.
PlaneTable planeTable(const MediaFrame& frame) {
    PlaneTable table;
    // No format handled here has more than three planes, so the fourth entry stays empty.
    const uint64_t count = std::min<uint64_t>(frame.getBufferCount(), 3);
    for (uint64_t i = 0; i < count; ++i) {
        table.data[i] = frame.getBuffer(i).data;
        table.stride[i] = static_cast<int>(frame.getBuffer(i).stride);
    }
    if (frame.getFormat() == frameformat::YV12) {
        std::swap(table.data[1], table.data[2]);
        std::swap(table.stride[1], table.stride[2]);
    }
    return table;
}

// Formats whose pictures lie in system memory, plane by plane.
bool isMemoryFormat(uint32_t format) {
    switch (format) {
        case frameformat::I420:
        case frameformat::YV12:
        case frameformat::NV12:
        case frameformat::YUYV:
        case frameformat::RGB24:
        case frameformat::BGR24:
            return true;
        default:
            return false;
    }
}

// These are the two surface kinds readablePicture downloads. Another hardware format passes
// through as it is and fails later, when scale finds no scaling context for it.
bool isGpuPicture(uint32_t format) {
    const AVPixelFormat pixelFormat = toAvPixelFormat(format);
    return pixelFormat == AV_PIX_FMT_DXVA2_VLD || pixelFormat == AV_PIX_FMT_VAAPI;
}

// The hint is checked before the cast because the custom data is an untyped pointer. The result is
// borrowed: the MediaFrame still owns it.
AVFrame* ffmpegFrameOf(const MediaFrame& frame) {
    if (frame.getCustomDataHint() != MediaFrame::CustomDataHint::AvFrame ||
        frame.getCustomData() == nullptr) {
        return nullptr;
    }
    return static_cast<AVFrame*>(frame.getCustomData());
}

// swscale's direct paths between equal sizes assume FFmpeg's own frame layout. The
// NV12 to planar 4:2:0 one stores chroma rows with aligned vector writes and
// faults on a plane whose start or stride is not a multiple of kVectorBytes; the
// planar 4:2:0 to YUYV one writes whole blocks of kVectorBytes pixels and so runs
// past a row, and past the last one, that is not padded to such a block. A packed
// caller buffer has neither padding nor alignment at most sizes.
constexpr int kVectorBytes = 16;

// True when this destination must not be handed to swscale directly. Different sizes return false
// at once, as those conversions do not use the direct paths.
bool directPathMisses(AVPixelFormat from, AVPixelFormat to, const MediaFrame& source,
                      const MediaFrame& destination, const PlaneTable& planes) {
    if (source.getWidth() != destination.getWidth() ||
        source.getHeight() != destination.getHeight()) {
        return false;
    }
    if (from == AV_PIX_FMT_NV12 && to == AV_PIX_FMT_YUV420P) {
        // Starts at 1 because only the chroma planes matter here. A packed 66 wide I420 buffer has
        // chroma strides of 33, and 33 % 16 is 1, so it goes through staging.
        for (std::size_t i = 1; i < 3; ++i) {
            if (reinterpret_cast<uintptr_t>(planes.data[i]) % kVectorBytes != 0 ||
                planes.stride[i] % kVectorBytes != 0) {
                return true;
            }
        }
    }
    if (from == AV_PIX_FMT_YUV420P && to == AV_PIX_FMT_YUYV422) {
        const auto width = static_cast<int>(destination.getWidth());
        // Two bytes per pixel over the width rounded up to a block. At width 66 the block width is
        // 80, so 160 bytes are needed and a packed row of 132 misses; at width 64 the row of 128
        // is just enough.
        return planes.stride[0] < 2 * FFALIGN(width, kVectorBytes);
    }
    return false;
}

// Scales into a frame of FFmpeg's own layout and copies its rows into `to`.
void scaleThroughFfmpegFrame(SwsContext* context, const PlaneTable& from, int sourceHeight,
                             AVPixelFormat format, const MediaFrame& destination,
                             const PlaneTable& to) {
    AVFrame* staging = av_frame_alloc();
    if (staging == nullptr) {
        throw std::runtime_error("Failed to allocate AVFrame");
    }
    staging->format = format;
    staging->width = static_cast<int>(destination.getWidth());
    staging->height = static_cast<int>(destination.getHeight());
    // Alignment 0 lets FFmpeg pick the alignment for the running CPU, which gives the padded
    // layout the direct paths expect.
    if (av_frame_get_buffer(staging, 0) < 0) {
        av_frame_free(&staging);
        throw std::runtime_error("Failed to allocate AVFrame");
    }
    sws_scale(context, from.data.data(), from.stride.data(), 0, sourceHeight, staging->data,
              staging->linesize);
    // Both tables are in swscale order by now, so plane i means the same on both sides even for
    // YV12.
    for (std::size_t i = 0; i < 3 && to.data[i] != nullptr; ++i) {
        const auto rows =
            static_cast<int>(planeRows(destination.getFormat(), i, destination.getHeight()));
        // The smaller stride bounds each row. A packed chroma row of 33 bytes gets 33 bytes,
        // though the staging row is longer; copying the staging stride would run into the next
        // row.
        av_image_copy_plane(to.data[i], to.stride[i], staging->data[i], staging->linesize[i],
                            std::min(to.stride[i], staging->linesize[i]), rows);
    }
    av_frame_free(&staging);
}

int transferHardwareFrame(const AVFrame& surface, AVFrame* destination) {
    return av_hwframe_transfer_data(destination, &surface, 0);
}

// FFmpeg takes sizes as int, so a larger 64-bit value is refused here instead of being narrowed to
// a wrong or negative size.
int32_t checkedDimension(uint64_t value) {
    if (value > static_cast<uint64_t>(INT32_MAX)) {
        throw std::invalid_argument("Frame size too large");
    }
    return static_cast<int32_t>(value);
}

// Clears the lowest bit: 3 becomes 2, 4 stays 4. With 4:2:0 chroma an odd edge would fall in the
// middle of a chroma sample.
uint64_t evenDown(uint64_t value) {
    return value & ~uint64_t{1};
}

// Adds the lowest bit: 9 becomes 10, 10 stays 10. The largest uint64_t wraps to 0, which crop then
// refuses as an empty region.
uint64_t evenUp(uint64_t value) {
    return value + (value & 1);
}

}  // namespace

FfmpegFrameConverter::FfmpegFrameConverter() : FfmpegFrameConverter(transferHardwareFrame) {}

FfmpegFrameConverter::FfmpegFrameConverter(Download download) : download_(std::move(download)) {}

FfmpegFrameConverter::~FfmpegFrameConverter() {
    // Does nothing when no conversion ever made a context, since FFmpeg accepts null here.
    sws_freeContext(context_);
}

uint64_t FfmpegFrameConverter::getFrameSize(uint64_t width, uint64_t height, uint32_t format) {
    return packedFrameLayout(format, width, height).totalBytes;
}

void FfmpegFrameConverter::convert(const MediaFramePtr& source, uint32_t format, uint8_t* buffer,
                                   uint64_t size) {
    const MediaFramePtr picture = readablePicture(source);
    // Laid out for the picture after download and cropping, so the buffer has to fit that size,
    // which can be smaller than the GPU surface.
    const FrameLayout layout = packedFrameLayout(format, picture->getWidth(), picture->getHeight());
    if (size < layout.totalBytes) {
        throw std::invalid_argument("Buffer too small");
    }
    std::array<MediaDataBuffer, MediaFrame::kMaxBuffers> planes{};
    for (std::size_t i = 0; i < layout.planeCount; ++i) {
        const PlaneLayout& plane = layout.planes[i];
        // The planes are ranges of the one caller buffer, told apart by offset, so scale writes
        // straight into it with no copy in between unless staging is needed.
        planes[i] = MediaDataBuffer(buffer, layout.totalBytes, plane.stride, plane.offset,
                                    plane.stride * plane.rows);
    }
    MediaFramePtr destination(
        MediaFrame::Builder(mtype::Video, format, &GenericFrameDeleter::instance())
            .width(picture->getWidth())
            .height(picture->getHeight())
            .buffers(planes.data(), layout.planeCount)
            .buildNew());
    scale(picture, destination);
}

void FfmpegFrameConverter::convert(const MediaFramePtr& source, const MediaFramePtr& destination) {
    scale(readablePicture(source), destination);
}

MediaFramePtr FfmpegFrameConverter::convert(const MediaFramePtr& source, uint32_t format) {
    const MediaFramePtr picture = readablePicture(source);
    // The picture is already in system memory here, so the readablePicture call in the other
    // overload returns it unchanged and nothing is downloaded twice.
    return convert(picture, format, checkedDimension(picture->getWidth()),
                   checkedDimension(picture->getHeight()));
}

MediaFramePtr FfmpegFrameConverter::convert(const MediaFramePtr& source, uint32_t format,
                                            int32_t width, int32_t height) {
    if (!isMemoryFormat(format)) {
        throw std::invalid_argument("Unsupported frame format");
    }
    const MediaFramePtr picture = readablePicture(source);
    // Checked before allocating, so a source without a pixel format, such as audio, costs no
    // frame.
    if (toAvPixelFormat(picture->getFormat()) == AV_PIX_FMT_NONE) {
        throw std::invalid_argument("Unsupported input frame format");
    }
    MediaFramePtr destination = ffmpeg::allocFrame(format, width, height);
    if (!destination) {
        throw std::runtime_error("Failed to allocate new MediaFrame");
    }
    scale(picture, destination);
    return destination;
}

MediaFramePtr FfmpegFrameConverter::readablePicture(const MediaFramePtr& source) const {
    if (!isGpuPicture(source->getFormat())) {
        return source;
    }
    const AVFrame* surface = ffmpegFrameOf(*source);
    if (surface == nullptr) {
        throw std::invalid_argument("Unsupported input frame type");
    }
    AVFrame* downloaded = av_frame_alloc();
    if (downloaded == nullptr) {
        throw std::runtime_error("Failed to allocate AVFrame");
    }
    // Until wrapVideoFrame succeeds the downloaded frame belongs to this function, so each failure
    // from here on frees it before throwing.
    if (download_(*surface, downloaded) < 0) {
        av_frame_free(&downloaded);
        throw std::runtime_error("Failed to transfer hardware frame");
    }
    // FFmpeg takes a decoded GPU picture's right and bottom crop off its size and
    // leaves the rest in the crop fields, as it cannot move a surface's origin. The
    // frame's own crop values describe the same rectangle, so only what the fields
    // still hold is removed here; taking the frame's values too would cut twice.
    downloaded->crop_left = surface->crop_left;
    downloaded->crop_top = surface->crop_top;
    downloaded->crop_right = surface->crop_right;
    downloaded->crop_bottom = surface->crop_bottom;
    // The unaligned flag takes the exact left crop. Without it FFmpeg may round the left edge down
    // to keep the plane pointers aligned, and the picture would come out wider than asked.
    if (av_frame_apply_cropping(downloaded, AV_FRAME_CROP_UNALIGNED) < 0) {
        av_frame_free(&downloaded);
        throw std::runtime_error("Failed to transfer hardware frame");
    }
    const uint32_t format = toFrameFormat(static_cast<AVPixelFormat>(downloaded->format));
    // On success the new MediaFrame owns the downloaded picture; a null result leaves it here to
    // be freed.
    MediaFramePtr picture = ffmpeg::wrapVideoFrame(downloaded, format, nullptr);
    if (!picture) {
        av_frame_free(&downloaded);
        throw std::runtime_error("Unsupported pixel format from hardware frame");
    }
    return picture;
}

void FfmpegFrameConverter::scale(const MediaFramePtr& picture, const MediaFramePtr& destination) {
    if (!isMemoryFormat(destination->getFormat())) {
        throw std::invalid_argument("Unsupported frame format");
    }
    const AVPixelFormat destinationFormat = toAvPixelFormat(destination->getFormat());
    const AVPixelFormat sourceFormat = toAvPixelFormat(picture->getFormat());
    if (sourceFormat == AV_PIX_FMT_NONE) {
        throw std::invalid_argument("Unsupported input frame format");
    }
    const int32_t sourceHeight = checkedDimension(picture->getHeight());
    // Returns the same context while sizes, formats and flags match. Otherwise FFmpeg frees the
    // old one, so the result must overwrite context_ even when it is null; keeping the old pointer
    // would leave it dangling.
    context_ = sws_getCachedContext(context_, checkedDimension(picture->getWidth()), sourceHeight,
                                    sourceFormat, checkedDimension(destination->getWidth()),
                                    checkedDimension(destination->getHeight()), destinationFormat,
                                    SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (context_ == nullptr) {
        throw std::runtime_error("Failed to create scaling context");
    }
    const PlaneTable from = planeTable(*picture);
    const PlaneTable to = planeTable(*destination);
    // Must follow planeTable, as the test looks at the real start addresses and strides of the
    // destination.
    if (directPathMisses(sourceFormat, destinationFormat, *picture, *destination, to)) {
        scaleThroughFfmpegFrame(context_, from, sourceHeight, destinationFormat, *destination, to);
        return;
    }
    // Slice start 0 with the full source height passes the picture in one call.
    sws_scale(context_, from.data.data(), from.stride.data(), 0, sourceHeight, to.data.data(),
              to.stride.data());
}

void FfmpegFrameConverter::crop(MediaFramePtr& frame, int32_t left, int32_t top, uint64_t right,
                                uint64_t bottom) {
    if (frame->getMediaType() != mtype::Video) {
        throw std::invalid_argument("Unsupported media type");
    }
    const AVFrame* picture = ffmpegFrameOf(*frame);
    if (picture == nullptr) {
        throw std::invalid_argument("Unsupported frame data");
    }
    const uint32_t format = frame->getFormat();
    if (!isMemoryFormat(format)) {
        throw std::invalid_argument("Unsupported format");
    }
    const uint64_t width = frame->getWidth();
    const uint64_t height = frame->getHeight();
    // Negative edges become 0 just to keep the unsigned conversion meaningful; the test below
    // still refuses them.
    const uint64_t x0 = left < 0 ? 0 : evenDown(static_cast<uint64_t>(left));
    const uint64_t y0 = top < 0 ? 0 : evenDown(static_cast<uint64_t>(top));
    const uint64_t x1 = evenUp(right);
    const uint64_t y1 = evenUp(bottom);
    // The limits apply to the widened edges. In a 32x24 picture, (1, 3) to (10, 9) widens to (0,
    // 2) to (10, 10) and passes.
    if (left < 0 || top < 0 || x1 <= x0 || y1 <= y0 || x1 > width || y1 > height) {
        throw std::invalid_argument("Invalid crop region specified");
    }
    // A new reference to the same FFmpeg buffers, so the old frame stays whole for
    // whoever else holds it and both free their own reference.
    AVFrame* region = av_frame_clone(picture);
    if (region == nullptr) {
        throw std::runtime_error("Failed to allocate AVFrame");
    }
    // FFmpeg's crop fields count pixels removed from each side, not coordinates, so right and
    // bottom are measured from the far edges. The example above gives 0, 2, 22 and 14, leaving
    // 10x8. The clone copied the picture's own crop fields, and these four assignments replace
    // them.
    region->crop_left = x0;
    region->crop_top = y0;
    region->crop_right = width - x1;
    region->crop_bottom = height - y1;
    MediaFramePtr cropped;
    if (av_frame_apply_cropping(region, AV_FRAME_CROP_UNALIGNED) == 0) {
        cropped = ffmpeg::wrapVideoFrame(region, format, nullptr);
    }
    if (!cropped) {
        av_frame_free(&region);
        throw std::invalid_argument("Invalid crop region specified");
    }
    // Reached only on success, so a refused crop leaves the caller's frame as it was.
    frame = std::move(cropped);
}

}  // namespace quorvel
