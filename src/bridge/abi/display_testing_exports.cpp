// The test control of the host's video streams: a decoded picture handed to a
// stream's renderer as a render controller would, and what the converter makes of it.
#include <mutex>
#include <stdexcept>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/abi/tarvo_testing_abi.h"
#include "bridge/context/native_context.h"
#include "bridge/display/native_video_stream.h"
#include "decode/codecs/frame_wrapping.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_format.h"
#include "foundation/reactor/reactor.h"
#include "playback/render/render_element.h"
#include "present/video/video_renderer.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// A YUV picture whose pixels differ from their neighbours and from other seeds'.
MediaFramePtr patternedPicture(int32_t width, int32_t height, int32_t seed, uint64_t time) {
    MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, width, height);
    if (!frame) {
        throw std::runtime_error("Failed to allocate picture");
    }
    for (uint64_t p = 0; p < 3; ++p) {
        const MediaDataBuffer& plane = frame->getBuffer(p);
        const uint64_t rows = p == 0 ? static_cast<uint64_t>(height) : (height + 1) / 2;
        for (uint64_t row = 0; row < rows; ++row) {
            for (uint64_t x = 0; x < plane.stride; ++x) {
                // Sharp luma, gentle chroma: the device and the converter place
                // chroma samples slightly differently, which shows only at edges.
                const uint64_t value =
                    p == 0 ? x * 7 + row * 13 + seed * 31 : 100 + x + row + p * 20 + seed * 5;
                plane.data[row * plane.stride + x] = static_cast<uint8_t>(value);
            }
        }
    }
    SampleInfo info;
    info.time = Time(time);
    frame->setSampleInfo(info);
    return frame;
}

}  // namespace

extern "C" {

tarvo_status tarvo_testing_video_stream_show_picture(const tarvo_shared* context,
                                                     const tarvo_shared* stream, int32_t width,
                                                     int32_t height, int32_t seed, uint64_t time,
                                                     uint8_t* converted, uint64_t size,
                                                     char** message) {
    return guarded("tarvo_testing_video_stream_show_picture", message, [&] {
        const auto reactor = take<NativeContext>(context)->getReactor();
        const auto native = take<NativeVideoStream>(stream);
        const MediaFramePtr picture = patternedPicture(width, height, seed, time);
        if (converted != nullptr) {
            FfmpegFrameConverter().convert(picture, frameformat::BGR24, converted, size);
        }
        const std::lock_guard lock(*reactor);
        native->getVideoRenderer()->render(RenderElement::ofFrame(picture), true);
    });
}

}  // extern "C"
