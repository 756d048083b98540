/*
 * Checks the converter against swscale run on its own: a patterned picture goes through both, and
 * the planes or packed bytes must be equal. The helpers above the tests describe plane sizes per
 * format, build the pattern and produce the reference in either FFmpeg-padded or packed memory.
 * The parameterised tests cover format pairs at equal size, and later ones cover scaling, context
 * reuse, refusals and cropping. GPU pictures come from a fake acceleration context whose download
 * function is passed to the converter, so no graphics hardware is needed.
 */
#include "decode/convert/ffmpeg_frame_converter.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "decode/accel/testing/fake_acceleration_context.h"
#include "decode/codecs/frame_wrapping.h"
#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"

namespace quorvel {
namespace {

using ffmpeg::testing::FakeAccelerationContext;
using ffmpeg::testing::FakeAccelerationControl;

// Returns the message of the expected exception type. An exception of an unrelated type is not
// caught and fails the test, so the type is checked along with the text: std::invalid_argument and
// std::runtime_error do not derive from each other.
template <typename Exception>
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "nothing thrown";
}

// Rounds up, as 4:2:0 chroma does for odd sizes: 33 gives 17 and 17 gives 9.
uint64_t half(uint64_t value) {
    return (value + 1) / 2;
}

// Bytes per row and rows of each plane swscale writes, in swscale's plane order.
struct Plane {
    uint64_t rowBytes;
    uint64_t rows;
};

// For 33x17, I420 gives a 33x17 luma plane and two 17x9 chroma planes, while NV12 gives one chroma
// plane of 34 bytes by 9 rows. YUYV stores pixels in pairs of 4 bytes, so its row is 68 bytes. The
// default covers the two packed 3-byte formats.
std::vector<Plane> planesOf(uint32_t format, uint64_t w, uint64_t h) {
    switch (format) {
        case frameformat::I420:
        case frameformat::YV12:
            return {{w, h}, {half(w), half(h)}, {half(w), half(h)}};
        case frameformat::NV12:
            return {{w, h}, {2 * half(w), half(h)}};
        case frameformat::YUYV:
            return {{4 * half(w), h}};
        default:
            return {{3 * w, h}};
    }
}

// The bytes of each row swscale writes on every path: its direct 4:2:0 to YUYV path
// leaves the last pixel of an odd width out.
std::vector<Plane> writtenPlanesOf(uint32_t format, uint64_t w, uint64_t h) {
    if (format == frameformat::YUYV) {
        // Rounds the pair count down where planesOf rounds it up: at width 33 this is 64 bytes of
        // a 68 byte row.
        return {{4 * (w / 2), h}};
    }
    return planesOf(format, w, h);
}

// Where each swscale plane goes in caller memory: YV12 keeps V before U.
std::vector<std::size_t> memoryOrder(uint32_t format, std::size_t planes) {
    if (format == frameformat::YV12) {
        // Swapping 1 and 2 is its own inverse, so the same list serves framePlanes, which looks up
        // the buffer of a swscale plane, and referenceMemory, which walks the planes in memory
        // order.
        return {0, 2, 1};
    }
    std::vector<std::size_t> order(planes);
    for (std::size_t i = 0; i < planes; ++i) {
        order[i] = i;
    }
    return order;
}

// A picture whose every plane byte differs from its neighbours, so a shifted or
// swapped plane shows.
MediaFramePtr patternPicture(uint32_t format, int32_t width, int32_t height) {
    MediaFramePtr frame = ffmpeg::allocFrame(format, width, height);
    EXPECT_TRUE(frame);
    auto* picture = static_cast<AVFrame*>(frame->getCustomData());
    const auto planes = planesOf(format, width, height);
    for (std::size_t p = 0; p < planes.size(); ++p) {
        for (uint64_t row = 0; row < planes[p].rows; ++row) {
            // Steps by FFmpeg's linesize, which may be longer than the row; the padding is left
            // unset and is not compared later.
            uint8_t* line = picture->data[p] + row * picture->linesize[p];
            for (uint64_t x = 0; x < planes[p].rowBytes; ++x) {
                // Wraps at 256. The first bytes of planes 0, 1 and 2 are 0, 71 and 142, so
                // exchanged chroma planes cannot compare equal; byte 3 of row 2 in plane 1 is 21 +
                // 26 + 71 = 118.
                line[x] = static_cast<uint8_t>(x * 7 + row * 13 + p * 71);
            }
        }
    }
    return frame;
}

// Needs a frame backed by FFmpeg, and the reference lasts only as long as that frame.
const AVFrame& avFrame(const MediaFramePtr& frame) {
    return *static_cast<const AVFrame*>(frame->getCustomData());
}

// swscale on its own with the converter's flags, into the given planes.
void referenceScale(const AVFrame& source, AVPixelFormat format, int width, int height,
                    uint8_t* const* data, const int* stride) {
    SwsContext* context =
        sws_getContext(source.width, source.height, static_cast<AVPixelFormat>(source.format),
                       width, height, format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    // A fatal assertion leaves just this helper, not the calling test, which goes on and compares
    // planes that were never written.
    ASSERT_NE(context, nullptr);
    sws_scale(context, source.data, source.linesize, 0, source.height, data, stride);
    sws_freeContext(context);
}

// The reference picture as swscale planes packed row after row.
std::vector<std::vector<uint8_t>> referencePlanes(const AVFrame& source, uint32_t format, int width,
                                                  int height) {
    // The output comes from FFmpeg's own allocator, so its padding and alignment suit swscale's
    // direct paths and no staging is needed on the reference side.
    AVFrame* out = av_frame_alloc();
    out->format = toAvPixelFormat(format);
    out->width = width;
    out->height = height;
    EXPECT_EQ(av_frame_get_buffer(out, 0), 0);
    referenceScale(source, static_cast<AVPixelFormat>(out->format), width, height, out->data,
                   out->linesize);
    std::vector<std::vector<uint8_t>> planes;
    // Copies just the bytes written on each path, which drops both row padding and the undefined
    // last pixel of an odd YUYV row.
    const auto layout = writtenPlanesOf(format, width, height);
    for (std::size_t p = 0; p < layout.size(); ++p) {
        std::vector<uint8_t> bytes;
        for (uint64_t row = 0; row < layout[p].rows; ++row) {
            const uint8_t* line = out->data[p] + row * out->linesize[p];
            bytes.insert(bytes.end(), line, line + layout[p].rowBytes);
        }
        planes.push_back(std::move(bytes));
    }
    av_frame_free(&out);
    return planes;
}

// A frame's planes packed in swscale order, whatever order the frame holds them in.
std::vector<std::vector<uint8_t>> framePlanes(const MediaFramePtr& frame) {
    // Reads through the MediaFrame's buffers, not its FFmpeg frame, so the plane pointers and
    // strides the wrapper exposes are tested too.
    const auto layout = writtenPlanesOf(frame->getFormat(), frame->getWidth(), frame->getHeight());
    const auto order = memoryOrder(frame->getFormat(), layout.size());
    EXPECT_EQ(frame->getBufferCount(), layout.size());
    std::vector<std::vector<uint8_t>> planes;
    for (std::size_t p = 0; p < layout.size(); ++p) {
        const MediaDataBuffer& buffer = frame->getBuffer(order[p]);
        std::vector<uint8_t> bytes;
        for (uint64_t row = 0; row < layout[p].rows; ++row) {
            const uint8_t* line = buffer.data + row * buffer.stride;
            bytes.insert(bytes.end(), line, line + layout[p].rowBytes);
        }
        planes.push_back(std::move(bytes));
    }
    return planes;
}

// The reference picture in caller memory: planes packed one after another in the
// frame's order, over memory filled with `fill` as the converter's target is.
std::vector<uint8_t> referenceMemory(const AVFrame& source, uint32_t format, int width, int height,
                                     uint8_t fill) {
    const auto layout = planesOf(format, width, height);
    const auto order = memoryOrder(format, layout.size());
    std::array<uint64_t, 3> offsets{};
    uint64_t total = 0;
    // Offsets are filled in memory order but stored under the swscale plane number. For YV12 at
    // 64x48, Y starts at 0, V (plane 2) at 3072 and U (plane 1) at 3840, with 4608 bytes in total.
    for (std::size_t p : order) {
        offsets[p] = total;
        total += layout[p].rowBytes * layout[p].rows;
    }
    // swscale's direct paths may write past the last row; the converter keeps
    // them off the caller's memory, the reference only needs room for them.
    constexpr std::size_t kOverrunRoom = 256;
    std::vector<uint8_t> memory(total + kOverrunRoom, fill);
    std::array<uint8_t*, 4> data{};
    std::array<int, 4> stride{};
    for (std::size_t p = 0; p < layout.size(); ++p) {
        // Every stride is the bare row length, so the planes are packed without padding as in the
        // caller buffer under test.
        data[p] = memory.data() + offsets[p];
        stride[p] = static_cast<int>(layout[p].rowBytes);
    }
    // swscale's own aligned path for NV12 sources needs aligned planes; the bytes
    // it writes are the same.
    if (source.format == AV_PIX_FMT_NV12 && layout.size() == 3) {
        // A three-plane target from NV12 is I420 or YV12. Both are scaled as YUV420P into an
        // aligned frame, and the offsets computed above put U and V in the right order during the
        // copy.
        AVFrame* out = av_frame_alloc();
        out->format = AV_PIX_FMT_YUV420P;
        out->width = width;
        out->height = height;
        EXPECT_EQ(av_frame_get_buffer(out, 0), 0);
        referenceScale(source, AV_PIX_FMT_YUV420P, width, height, out->data, out->linesize);
        for (std::size_t p = 0; p < 3; ++p) {
            for (uint64_t row = 0; row < layout[p].rows; ++row) {
                // Copies row by row because the aligned frame has padding that packed memory
                // lacks.
                std::memcpy(data[p] + row * stride[p], out->data[p] + row * out->linesize[p],
                            layout[p].rowBytes);
            }
        }
        av_frame_free(&out);
    } else {
        referenceScale(source, toAvPixelFormat(format), width, height, data.data(), stride.data());
    }
    // Cuts off the overrun room, so the returned size is exactly the packed frame size that
    // getFrameSize must report.
    memory.resize(total);
    return memory;
}

// Clears the bytes swscale leaves undefined in packed caller memory (the lone
// last pixel of an odd-width YUYV row), so two buffers compare on the rest.
std::vector<uint8_t> definedBytes(std::vector<uint8_t> memory, uint32_t format, uint64_t w,
                                  uint64_t h) {
    // At width 33, bytes 64 to 67 of each row are set to zero; at an even width both row lengths
    // agree and nothing changes. Other formats have no undefined bytes and pass through.
    if (format == frameformat::YUYV) {
        const Plane full = planesOf(format, w, h)[0];
        const Plane written = writtenPlanesOf(format, w, h)[0];
        for (uint64_t row = 0; row < h; ++row) {
            for (uint64_t x = written.rowBytes; x < full.rowBytes; ++x) {
                memory[row * full.rowBytes + x] = 0;
            }
        }
    }
    return memory;
}

// One size serves both source and target, so these cases exercise swscale's equal-size paths;
// scaling has its own test.
struct Case {
    uint32_t from;
    uint32_t to;
    int32_t width;
    int32_t height;
};

// GoogleTest needs names that are unique and made of letters, digits and underscores, so a
// repeated entry in conversionCases would clash here.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return "From" + std::to_string(info.param.from) + "To" + std::to_string(info.param.to) + "At" +
           std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

std::vector<Case> conversionCases() {
    const std::array<uint32_t, 6> formats = {frameformat::I420,  frameformat::YV12,
                                             frameformat::NV12,  frameformat::YUYV,
                                             frameformat::RGB24, frameformat::BGR24};
    std::vector<Case> cases;
    // 66 wide is even, but its chroma rows are not a multiple of 16 bytes.
    for (auto [width, height] : {std::pair{64, 48}, std::pair{66, 48}, std::pair{33, 17}}) {
        // I420 is converted to each format, and each other format to BGR24. With the two NV12
        // cases below that makes 13 per size and 39 in all.
        for (uint32_t format : formats) {
            cases.push_back({frameformat::I420, format, width, height});
            if (format != frameformat::I420) {
                cases.push_back({format, frameformat::BGR24, width, height});
            }
        }
        // What GPU pictures download as, into the planar formats the host asks for.
        cases.push_back({frameformat::NV12, frameformat::I420, width, height});
        cases.push_back({frameformat::NV12, frameformat::YV12, width, height});
    }
    return cases;
}

class Conversion : public testing::TestWithParam<Case> {};

TEST_P(Conversion, NewFrameMatchesSwscaleAlone) {
    const Case c = GetParam();
    const MediaFramePtr source = patternPicture(c.from, c.width, c.height);
    FfmpegFrameConverter converter;

    const MediaFramePtr converted = converter.convert(source, c.to);

    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->getFormat(), c.to);
    EXPECT_EQ(converted->getWidth(), static_cast<uint64_t>(c.width));
    EXPECT_EQ(converted->getHeight(), static_cast<uint64_t>(c.height));
    // The reference reads the same source picture, so a difference can only come from how the
    // converter sets up or moves planes.
    EXPECT_EQ(framePlanes(converted), referencePlanes(avFrame(source), c.to, c.width, c.height));
}

TEST_P(Conversion, CallerMemoryHoldsPlanesInFrameOrderAndNothingBeyond) {
    const Case c = GetParam();
    const MediaFramePtr source = patternPicture(c.from, c.width, c.height);
    // Room behind the buffer that the converter is not told about; a write past the end changes
    // the guard bytes instead of stray memory.
    constexpr std::size_t kGuardBytes = 256;
    constexpr uint8_t kGuard = 0xA5;
    // Filled with the same guard value as the real target, so a byte left unwritten on both sides
    // compares equal.
    const std::vector<uint8_t> expected =
        referenceMemory(avFrame(source), c.to, c.width, c.height, kGuard);
    std::vector<uint8_t> memory(expected.size() + kGuardBytes, kGuard);
    FfmpegFrameConverter converter;

    // Fatal on purpose: the conversion below is given this size, and a larger layout would be
    // refused as too small a buffer.
    ASSERT_EQ(converter.getFrameSize(c.width, c.height, c.to), expected.size());
    // Passes exactly the required size, the smallest one the converter accepts.
    converter.convert(source, c.to, memory.data(), expected.size());

    // The lone last pixel of an odd YUYV row is cleared on both sides, because the direct and
    // staged paths may leave different bytes there.
    EXPECT_EQ(
        definedBytes({memory.begin(), memory.begin() + expected.size()}, c.to, c.width, c.height),
        definedBytes(expected, c.to, c.width, c.height));
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + expected.size(), memory.end()),
              std::vector<uint8_t>(kGuardBytes, kGuard));
}

INSTANTIATE_TEST_SUITE_P(Formats, Conversion, testing::ValuesIn(conversionCases()), caseName);

TEST(FfmpegFrameConverter, ScalesToTheAskedSize) {
    struct Scaling {
        int32_t width, height, toWidth, toHeight;
    };
    // One case shrinks an even picture, the other enlarges an odd one by different factors across
    // and down. Neither keeps its size, so the staging detour is not taken.
    for (const Scaling s : {Scaling{64, 48, 40, 30}, Scaling{33, 17, 50, 25}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const MediaFramePtr source = patternPicture(frameformat::I420, s.width, s.height);
        FfmpegFrameConverter converter;

        const MediaFramePtr converted =
            converter.convert(source, frameformat::BGR24, s.toWidth, s.toHeight);

        EXPECT_EQ(converted->getWidth(), static_cast<uint64_t>(s.toWidth));
        EXPECT_EQ(converted->getHeight(), static_cast<uint64_t>(s.toHeight));
        EXPECT_EQ(framePlanes(converted),
                  referencePlanes(avFrame(source), frameformat::BGR24, s.toWidth, s.toHeight));
    }
}

TEST(FfmpegFrameConverter, ReusedConverterFollowsSizeAndFormatChanges) {
    FfmpegFrameConverter converter;
    // The repeated first case lets the cached context be reused, the third changes the size alone,
    // and the last changes both formats at the same size. A context kept by mistake would show as
    // wrong planes.
    for (const Case c : {Case{frameformat::I420, frameformat::BGR24, 64, 48},
                         Case{frameformat::I420, frameformat::BGR24, 64, 48},
                         Case{frameformat::I420, frameformat::BGR24, 33, 17},
                         Case{frameformat::NV12, frameformat::YUYV, 33, 17}}) {
        const MediaFramePtr source = patternPicture(c.from, c.width, c.height);
        EXPECT_EQ(framePlanes(converter.convert(source, c.to)),
                  referencePlanes(avFrame(source), c.to, c.width, c.height));
    }
}

TEST(FfmpegFrameConverter, FrameSizesOfAFullHdPicture) {
    FfmpegFrameConverter converter;
    // 1920 x 1080 is 2073600 pixels. I420 takes 1.5 bytes for each, BGR24 takes 3 and YUYV takes
    // 2.
    EXPECT_EQ(converter.getFrameSize(1920, 1080, frameformat::I420), 3110400u);
    EXPECT_EQ(converter.getFrameSize(1920, 1080, frameformat::BGR24), 6220800u);
    EXPECT_EQ(converter.getFrameSize(1920, 1080, frameformat::YUYV), 4147200u);
    // A GPU surface has no packed layout in memory, so asking for its size is refused.
    EXPECT_EQ(thrownText<std::invalid_argument>(
                  [&] { converter.getFrameSize(1920, 1080, frameformat::DXVA2); }),
              "Unsupported frame format");
}

TEST(FfmpegFrameConverter, RefusesWhatItCannotConvert) {
    const MediaFramePtr picture = patternPicture(frameformat::I420, 32, 16);
    // QSV has an FFmpeg pixel format but is not one of the surfaces the converter downloads, so it
    // gets as far as creating the scaling context.
    MediaFramePtr qsv(
        MediaFrame::Builder(mtype::Video, frameformat::QSV, &GenericFrameDeleter::instance())
            .width(32)
            .height(16)
            .buildNew());
    // Has a GPU format but no FFmpeg frame as custom data, so there is nothing to download from.
    MediaFramePtr gpuWithoutPicture(
        MediaFrame::Builder(mtype::Video, frameformat::DXVA2, &GenericFrameDeleter::instance())
            .width(32)
            .height(16)
            .buildNew());
    // An audio format has no pixel format, which is what stops the conversion before a destination
    // is allocated.
    MediaFramePtr audio(
        MediaFrame::Builder(mtype::Audio, frameformat::S16, &GenericFrameDeleter::instance())
            .buildNew());
    // 32 x 16 pixels at 3 bytes make 1536 bytes, exactly enough for BGR24; the first refusal
    // offers 1535.
    std::vector<uint8_t> memory(32 * 16 * 3);
    FfmpegFrameConverter converter;
    struct Refusal {
        std::function<void()> action;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {[&] { converter.convert(picture, frameformat::BGR24, memory.data(), 32 * 16 * 3 - 1); },
         "Buffer too small"},
        {[&] { converter.convert(picture, frameformat::DXVA2); }, "Unsupported frame format"},
        {[&] { converter.convert(picture, frameformat::S16, memory.data(), memory.size()); },
         "Unsupported frame format"},
        {[&] { converter.convert(audio, frameformat::BGR24); }, "Unsupported input frame format"},
        {[&] { converter.convert(gpuWithoutPicture, frameformat::BGR24); },
         "Unsupported input frame type"},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(thrownText<std::invalid_argument>(refusal.action), refusal.text);
    }
    // Tested apart from the list because it throws std::runtime_error, not std::invalid_argument.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { converter.convert(qsv, frameformat::BGR24); }),
              "Failed to create scaling context");
    // A failed context leaves the converter usable.
    EXPECT_EQ(framePlanes(converter.convert(picture, frameformat::BGR24)),
              referencePlanes(avFrame(picture), frameformat::BGR24, 32, 16));
}

TEST(FfmpegFrameConverter, FullHdIntoCallerMemoryFillsExactlyTheBgrRows) {
    const MediaFramePtr source = patternPicture(frameformat::I420, 1920, 1080);
    // 6220800 bytes hold the picture, and the 64 behind it must keep their fill value.
    std::vector<uint8_t> memory(6220800 + 64, 0xA5);
    FfmpegFrameConverter converter;

    converter.convert(source, frameformat::BGR24, memory.data(), 6220800);

    std::vector<uint8_t> expected(6220800);
    uint8_t* data[4] = {expected.data(), nullptr, nullptr, nullptr};
    // A packed BGR24 row is 1920 x 3 = 5760 bytes, and 1080 such rows make 6220800.
    int stride[4] = {5760, 0, 0, 0};
    referenceScale(avFrame(source), AV_PIX_FMT_BGR24, 1920, 1080, data, stride);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin()));
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 6220800, memory.end()),
              std::vector<uint8_t>(64, 0xA5));
}

// GPU pictures made by the fake acceleration context, as a GPU decoder hands them
// out: no planes, the surface as the frame's FFmpeg frame.
class HardwareFrames : public testing::Test {
protected:
    // Takes two separate crops: frameCropBottom goes on the MediaFrame for the renderer, while the
    // remaining values go on the FFmpeg surface, as pixels still to be removed. The tests set them
    // one at a time to show which of them the converter obeys.
    MediaFramePtr gpuFrame(const MediaFramePtr& picture, uint64_t frameCropBottom,
                           int remainingCropLeft, int remainingCropTop) {
        AVFrame* surface = context_.upload(avFrame(picture));
        EXPECT_NE(surface, nullptr);
        surface->crop_left = remainingCropLeft;
        surface->crop_top = remainingCropTop;
        MediaFramePtr frame(
            MediaFrame::Builder(mtype::Video, frameformat::DXVA2, &FfmpegFrameDeleter::instance())
                .width(surface->width)
                .height(surface->height)
                .cropBottom(frameCropBottom)
                .buildNew());
        // The hint marks the custom data as an FFmpeg frame; without it the converter would refuse
        // the picture. From here the surface goes with the MediaFrame and its FFmpeg deleter.
        frame->setCustomData(surface, MediaFrame::CustomDataHint::AvFrame);
        return frame;
    }

    // Frames are locals of the test bodies, so they are gone before this context is destroyed with
    // the fixture.
    FakeAccelerationContext context_{std::make_shared<FakeAccelerationControl>()};
    // Replaces the hardware transfer by the fake's own download, while cropping, wrapping and
    // scaling run as in real use.
    FfmpegFrameConverter converter_{FakeAccelerationContext::download};
};

TEST_F(HardwareFrames, DownloadsThenConverts) {
    for (auto [width, height] : {std::pair{64, 48}, std::pair{33, 17}}) {
        const MediaFramePtr picture = patternPicture(frameformat::NV12, width, height);
        const MediaFramePtr gpu = gpuFrame(picture, 0, 0, 0);

        const MediaFramePtr converted = converter_.convert(gpu, frameformat::BGR24);
        std::vector<uint8_t> memory(converter_.getFrameSize(width, height, frameformat::I420));
        // Converts the same GPU frame a second time, so the first download must have left the
        // surface intact. At 33x17 the packed chroma stride is 17, which also sends this one
        // through staging.
        converter_.convert(gpu, frameformat::I420, memory.data(), memory.size());

        EXPECT_EQ(framePlanes(converted),
                  referencePlanes(avFrame(picture), frameformat::BGR24, width, height));
        EXPECT_EQ(memory, referenceMemory(avFrame(picture), frameformat::I420, width, height, 0));
    }
}

TEST_F(HardwareFrames, CropFfmpegAlreadyTookOffIsNotTakenAgain) {
    // FFmpeg has taken the bottom crop off the picture's height; the frame still
    // carries the stream's crop for the renderer.
    const MediaFramePtr picture = patternPicture(frameformat::NV12, 64, 40);

    // The 8 is on the MediaFrame alone, with nothing left on the surface. Obeying it would give 32
    // rows instead of 40.
    const MediaFramePtr converted =
        converter_.convert(gpuFrame(picture, 8, 0, 0), frameformat::I420);

    EXPECT_EQ(converted->getWidth(), 64u);
    EXPECT_EQ(converted->getHeight(), 40u);
    EXPECT_EQ(framePlanes(converted), referencePlanes(avFrame(picture), frameformat::I420, 64, 40));
}

TEST_F(HardwareFrames, CropFfmpegLeftOnTheSurfaceIsTakenOnce) {
    const MediaFramePtr picture = patternPicture(frameformat::NV12, 64, 48);
    // The clone shares the pixels but has its own crop fields and plane pointers, so cropping it
    // leaves the uploaded picture at full size.
    AVFrame* region = av_frame_clone(&avFrame(picture));
    region->crop_left = 16;
    region->crop_top = 8;
    ASSERT_EQ(av_frame_apply_cropping(region, AV_FRAME_CROP_UNALIGNED), 0);

    // Removing 16 columns and 8 rows from 64x48 must give 48x40. The comparison with the cropped
    // clone also shows that they came off the left and top, not the far edges.
    const MediaFramePtr converted =
        converter_.convert(gpuFrame(picture, 0, 16, 8), frameformat::BGR24);

    EXPECT_EQ(converted->getWidth(), 48u);
    EXPECT_EQ(converted->getHeight(), 40u);
    EXPECT_EQ(framePlanes(converted), referencePlanes(*region, frameformat::BGR24, 48, 40));
    av_frame_free(&region);
}

TEST_F(HardwareFrames, FailedDownloadIsReported) {
    const MediaFramePtr picture = patternPicture(frameformat::NV12, 32, 16);
    // The negative return stands for a failed transfer; the converter reports its own text and
    // drops the error code.
    FfmpegFrameConverter converter([](const AVFrame&, AVFrame*) { return AVERROR(EINVAL); });

    EXPECT_EQ(thrownText<std::runtime_error>(
                  [&] { converter.convert(gpuFrame(picture, 0, 0, 0), frameformat::BGR24); }),
              "Failed to transfer hardware frame");
}

TEST(FfmpegFrameConverterCrop, ShowsTheEvenRegionOfTheSamePicture) {
    const MediaFramePtr original = patternPicture(frameformat::I420, 32, 24);
    // Both names share one MediaFrame at first, so the test can see that cropping replaces one
    // pointer and leaves the other's frame alone.
    MediaFramePtr frame = original;
    FfmpegFrameConverter converter;

    // Left 1 goes down to 0, top 3 to 2 and bottom 9 up to 10, while right 10 is already even: the
    // region is 10x8.
    converter.crop(frame, 1, 3, 10, 9);

    ASSERT_NE(frame, original);
    EXPECT_EQ(frame->getWidth(), 10u);
    EXPECT_EQ(frame->getHeight(), 8u);
    EXPECT_EQ(original->getWidth(), 32u);
    const AVFrame& whole = avFrame(original);
    // Equal addresses prove that no pixels were copied. The luma starts two rows down and each
    // chroma plane one row down, as a chroma row covers two luma rows; the left edge is 0, so
    // there is no offset within the row.
    EXPECT_EQ(frame->getBuffer(0).data, whole.data[0] + 2 * whole.linesize[0]);
    EXPECT_EQ(frame->getBuffer(1).data, whole.data[1] + 1 * whole.linesize[1]);
    EXPECT_EQ(frame->getBuffer(2).data, whole.data[2] + 1 * whole.linesize[2]);
}

TEST(FfmpegFrameConverterCrop, RefusesRegionsOutsideOrEmpty) {
    FfmpegFrameConverter converter;
    struct Region {
        int32_t left, top;
        uint64_t right, bottom;
    };
    // In order: zero width, right edge past 32, bottom edge past 24, a negative left edge, and a
    // left edge beyond the right one. The values are even, so rounding plays no part in the
    // refusals.
    for (const Region r : {Region{4, 4, 4, 8}, Region{0, 0, 34, 8}, Region{0, 0, 8, 26},
                           Region{-2, 0, 8, 8}, Region{40, 0, 8, 8}}) {
        MediaFramePtr frame = patternPicture(frameformat::I420, 32, 24);
        const MediaFrame* before = frame.get();
        EXPECT_EQ(thrownText<std::invalid_argument>(
                      [&] { converter.crop(frame, r.left, r.top, r.right, r.bottom); }),
                  "Invalid crop region specified");
        // The pointer is compared because crop may replace the caller's frame only on success.
        EXPECT_EQ(frame.get(), before);
    }
}

}  // namespace
}  // namespace quorvel
