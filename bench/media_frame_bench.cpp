// Handing a decoded 1080p picture on as a frame against copying its pixels once:
// a frame is one small allocation over the planes it is given, so the ratio shows
// what not copying saves per picture.
#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "decode/frames/frame_format.h"
#include "decode/frames/media_frame.h"
#include "decode/frames/plane_layout.h"

namespace {

constexpr uint64_t kWidth = 1920;
constexpr uint64_t kHeight = 1080;

void BM_FrameOverPictureVersusCopy(benchmark::State& state) {
    const quorvel::FrameLayout layout =
        quorvel::packedFrameLayout(quorvel::frameformat::I420, kWidth, kHeight);
    std::vector<uint8_t> picture(layout.totalBytes, 0x80);
    std::vector<uint8_t> copy(layout.totalBytes);
    quorvel::bench::compareRates(
        state, 1,
        [&] {
            quorvel::MediaFrame::Builder builder(quorvel::mtype::Video, quorvel::frameformat::I420,
                                                 &quorvel::GenericFrameDeleter::instance());
            builder.width(kWidth).height(kHeight);
            for (std::size_t i = 0; i < layout.planeCount; ++i) {
                const quorvel::PlaneLayout& plane = layout.planes[i];
                const quorvel::MediaDataBuffer buffer(
                    picture.data() + plane.offset, plane.stride * plane.rows, plane.stride, 0, 0);
                builder.buffers(&buffer, 1);
            }
            quorvel::MediaFramePtr frame(builder.buildNew());
            benchmark::DoNotOptimize(frame->getBuffer(2).data);
        },
        [&] {
            std::memcpy(copy.data(), picture.data(), picture.size());
            benchmark::DoNotOptimize(copy.data());
        });
}
BENCHMARK(BM_FrameOverPictureVersusCopy);

}  // namespace

BENCHMARK_MAIN();
