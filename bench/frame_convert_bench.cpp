// A 1080p I420 picture converted to the host's BGR24 in its own buffer, through
// the converter against a bare sws_scale with the same flags and a context made
// once: the ratio shows what the frame over caller memory, the checks and the
// cached-context lookup cost per picture.
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "bench/bench_ratio.h"
#include "decode/codecs/frame_wrapping.h"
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

}  // namespace

BENCHMARK_MAIN();
