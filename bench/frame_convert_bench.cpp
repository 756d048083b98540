// A 1080p I420 picture converted to the host's BGR24 in its own buffer, through
// the converter against a bare sws_scale with the same flags and a context made
// once: the ratio shows what the frame over caller memory, the checks and the
// cached-context lookup cost per picture. And a 1080p Motion-JPEG 4:2:2 picture
// (full range) made into the I420 frame the renderers draw, as the decoder does
// for each one, against the same bare conversion into a picture made once: the
// ratio shows what the new picture per frame and the wrapping cost.
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "decode/codecs/frame_wrapping.h"
#include "decode/codecs/picture_normaliser.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_format.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_ConvertI420ToBgrIntoCallerMemory(benchmark::State& state) {
    const quorvel::MediaFramePtr source =
        quorvel::ffmpeg::allocFrame(quorvel::frameformat::I420, kWidth, kHeight);
    const auto* picture = static_cast<const AVFrame*>(source->getCustomData());
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        std::memset(picture->data[plane], 0x40 + plane * 0x30, picture->linesize[plane] * rows);
    }
    quorvel::FfmpegFrameConverter converter;
    const uint64_t size = converter.getFrameSize(kWidth, kHeight, quorvel::frameformat::BGR24);
    std::vector<uint8_t> ours(size);
    std::vector<uint8_t> reference(size);
    SwsContext* context =
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGR24,
                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* const destination[4] = {reference.data(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {kWidth * 3, 0, 0, 0};
    quorvel::bench::compareRates(
        state, 1,
        [&] {
            converter.convert(source, quorvel::frameformat::BGR24, ours.data(), ours.size());
            benchmark::DoNotOptimize(ours.data());
        },
        [&] {
            sws_scale(context, picture->data, picture->linesize, 0, kHeight, destination,
                      destinationStride);
            benchmark::DoNotOptimize(reference.data());
        });
    sws_freeContext(context);
}
BENCHMARK(BM_ConvertI420ToBgrIntoCallerMemory)->Unit(benchmark::kMillisecond);

void BM_NormaliseMjpeg422ToDrawableI420(benchmark::State& state) {
    AVFrame* decoded = av_frame_alloc();
    decoded->format = AV_PIX_FMT_YUVJ422P;
    decoded->color_range = AVCOL_RANGE_JPEG;
    decoded->width = kWidth;
    decoded->height = kHeight;
    AVFrame* reference = av_frame_alloc();
    reference->format = AV_PIX_FMT_YUV420P;
    reference->width = kWidth;
    reference->height = kHeight;
    if (av_frame_get_buffer(decoded, 0) < 0 || av_frame_get_buffer(reference, 0) < 0) {
        state.SkipWithError("no memory for the pictures");
        av_frame_free(&reference);
        av_frame_free(&decoded);
        return;
    }
    for (int plane = 0; plane < 3; ++plane) {
        std::memset(decoded->data[plane], 0x40 + plane * 0x30, decoded->linesize[plane] * kHeight);
    }
    SwsContext* context =
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUVJ422P, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    quorvel::ffmpeg::PictureNormaliser normaliser;
    quorvel::bench::compareRates(
        state, 1,
        [&] {
            // The decoder hands over a picture per frame; a new reference stands in.
            const quorvel::MediaFramePtr frame = normaliser.normalise(av_frame_clone(decoded));
            benchmark::DoNotOptimize(frame.get());
        },
        [&] {
            sws_scale(context, decoded->data, decoded->linesize, 0, kHeight, reference->data,
                      reference->linesize);
            benchmark::DoNotOptimize(reference->data[0]);
        });
    sws_freeContext(context);
    av_frame_free(&reference);
    av_frame_free(&decoded);
}
BENCHMARK(BM_NormaliseMjpeg422ToDrawableI420)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
