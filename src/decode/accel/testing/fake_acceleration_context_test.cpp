/*
 * Exercises the GPU-free acceleration context: how it counts live contexts and devices, fails
 * creation or the first packet on demand, picks decoders, and carries pixels through upload and
 * download. Each test makes its own control object and passes it to the contexts it builds, then
 * looks at the counts or at what the contexts return. FFmpeg objects sit in owning pointers,
 * because the moment a reference is dropped is part of what is checked. The decoding test cuts one
 * access unit out of an H.264 stream, and the pixel tests draw a computed pattern.
 */
#include "decode/accel/testing/fake_acceleration_context.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel::ffmpeg::testing {
namespace {

using quorvel::testing::kReferenceMediaTool;
using quorvel::testing::makeReferenceMedia;
using quorvel::testing::referenceMediaAvailable;
using quorvel::testing::TempDir;

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct BufferUnref {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

struct CodecFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;

// The decoder factory hands out one context per GPU decoder and counts those alive;
// each codec context holds its own device reference, so the device outlives the
// acceleration context until the last codec context lets go.
TEST(FakeAccelerationContextTest, CountsLiveContextsAndDevicesUntilTheLastReferenceGoes) {
    const auto control = std::make_shared<FakeAccelerationControl>();
    auto first = std::make_unique<FakeAccelerationContext>(control);
    auto second = std::make_unique<FakeAccelerationContext>(control);
    EXPECT_EQ(control->liveContexts(), 2);
    EXPECT_EQ(control->liveDevices(), 2);

    BufferPtr one(first->getDeviceRef());
    BufferPtr two(first->getDeviceRef());
    ASSERT_TRUE(one && two);
    // Two reference objects, one device: each AVBufferRef is a struct of its own that must be
    // unreferenced separately, while data points to the shared device context.
    EXPECT_NE(one.get(), two.get());
    EXPECT_EQ(one->data, two->data);

    // Two contexts made two devices. The first context goes, but one and two still hold its
    // device, so the device count stays at 2 until both are reset, then falls to 1 for the second
    // context's device.
    first.reset();
    EXPECT_EQ(control->liveContexts(), 1);
    EXPECT_EQ(control->liveDevices(), 2);
    one.reset();
    EXPECT_EQ(control->liveDevices(), 2);
    two.reset();
    EXPECT_EQ(control->liveDevices(), 1);

    second.reset();
    EXPECT_EQ(control->liveContexts(), 0);
    EXPECT_EQ(control->liveDevices(), 0);
}

// A failed creation counts as no GPU decoder and leaves no device behind; creation
// works again once allowed.
TEST(FakeAccelerationContextTest, FailsCreationOnDemandWithTheGivenText) {
    const auto control = std::make_shared<FakeAccelerationControl>();
    control->failCreation("Direct3D9Ex not available");
    // A second attempt shows that the failure lasts until creation is allowed, instead of being
    // used up by the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            FakeAccelerationContext context(control);
            FAIL() << "created while creation fails";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Direct3D9Ex not available");
        }
        EXPECT_EQ(control->liveContexts(), 0);
        EXPECT_EQ(control->liveDevices(), 0);
    }
    control->allowCreation();
    FakeAccelerationContext context(control);
    EXPECT_EQ(control->liveContexts(), 1);
}

TEST(FakeAccelerationContextTest, OffersADecoderForH264VideoOnly) {
    const auto control = std::make_shared<FakeAccelerationControl>();
    const FakeAccelerationContext context(control);
    struct Case {
        mtype::MediaType type;
        mtype::CodecType codec;
        AVCodecID decoder;
    };
    // AV_CODEC_ID_NONE stands for a null decoder. The last row pairs audio with H.264, which only
    // a check of the media type, not just the codec, turns away.
    const Case cases[] = {
        {mtype::Video, mtype::H264, AV_CODEC_ID_H264},
        {mtype::Video, mtype::Mjpeg, AV_CODEC_ID_NONE},
        {mtype::Video, mtype::Mpeg4, AV_CODEC_ID_NONE},
        {mtype::Audio, mtype::Aac, AV_CODEC_ID_NONE},
        {mtype::Audio, mtype::H264, AV_CODEC_ID_NONE},
    };
    for (const auto& c : cases) {
        const AVCodec* decoder = context.findDecoder(c.type, c.codec);
        EXPECT_EQ(decoder == nullptr ? AV_CODEC_ID_NONE : decoder->id, c.decoder)
            << c.type << "/" << c.codec;
    }
}

// The first access unit of the reference stream: parameter sets and the IDR picture.
std::vector<uint8_t> firstAccessUnit(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), {}};
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    CodecPtr codec(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
    std::vector<uint8_t> unit;
    size_t offset = 0;
    // Two passes at most: the parser gives out a unit once the next one starts, or
    // at the end when it is flushed with no data.
    for (int pass = 0; pass < 2 && unit.empty(); ++pass) {
        const bool flush = pass == 1;
        // Each call reports how many bytes it took, so the next one starts at the new offset. An
        // empty file skips this loop in the first pass, gets nothing from the flush, and ends as
        // an empty unit that the caller must check for.
        while (unit.empty() && (flush || offset < stream.size())) {
            uint8_t* data = nullptr;
            int size = 0;
            const int used = av_parser_parse2(parser, codec.get(), &data, &size,
                                              flush ? nullptr : stream.data() + offset,
                                              flush ? 0 : static_cast<int>(stream.size() - offset),
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            offset += static_cast<size_t>(used);
            if (size > 0) {
                // Copied because data points into the parser's or the stream's memory, and both
                // are gone when this function returns.
                unit.assign(data, data + size);
            }
            // One flush call is enough, and without this break a parser with nothing left to give
            // would keep the loop running forever.
            if (flush) {
                break;
            }
        }
    }
    av_parser_close(parser);
    return unit;
}

// What the driver sees of a GPU decoder: opened with the context's decoder and
// device, the first packet either negotiates a software picture format and gives a
// picture, or leaves the pixel format unset, which makes the driver fall back.
TEST(FakeAccelerationContextTest, FirstPacketDecodesOrLeavesNoPixelFormatOnDemand) {
    TARVO_REQUIRE_AVAILABLE(referenceMediaAvailable(), kReferenceMediaTool);
    const TempDir directory;
    std::vector<uint8_t> unit = firstAccessUnit(makeReferenceMedia(directory).h264Path);
    ASSERT_FALSE(unit.empty());
    // FFmpeg's bitstream readers may read past the end of a packet, so the data must be followed
    // by zeroed padding, which resize supplies. The packet size leaves it out: with 64 bytes of
    // padding, a 1000-byte unit grows to 1064 and unitSize is 1000.
    unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    const int unitSize = static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);

    for (const bool failFirstPacket : {false, true}) {
        SCOPED_TRACE(failFirstPacket ? "failing first packet" : "decoding first packet");
        const auto control = std::make_shared<FakeAccelerationControl>();
        // Set before the context is made, because its constructor reads the setting once and later
        // changes do not reach it.
        control->failFirstPacket(failFirstPacket);
        FakeAccelerationContext context(control);
        const AVCodec* decoder = context.findDecoder(mtype::Video, mtype::H264);
        ASSERT_NE(decoder, nullptr);
        CodecPtr codec(avcodec_alloc_context3(decoder));
        codec->hw_device_ctx = context.getDeviceRef();
        ASSERT_EQ(avcodec_open2(codec.get(), decoder, nullptr), 0);

        AVPacket* packet = av_packet_alloc();
        // The packet borrows the vector's memory and has no buffer reference, so av_packet_free
        // leaves the bytes alone for the next round.
        packet->data = unit.data();
        packet->size = unitSize;
        const int sent = avcodec_send_packet(codec.get(), packet);
        av_packet_free(&packet);
        // The send result is not checked here; what counts is the pixel format, which the driver
        // goes by when it falls back.
        if (failFirstPacket) {
            EXPECT_EQ(codec->pix_fmt, AV_PIX_FMT_NONE);
            continue;
        }
        ASSERT_GE(sent, 0);
        const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(codec->pix_fmt);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->flags & AV_PIX_FMT_FLAG_HWACCEL, 0u) << format->name;
        // A null packet starts draining, so the decoder gives out the picture now instead of
        // holding it back until more packets arrive.
        ASSERT_GE(avcodec_send_packet(codec.get(), nullptr), 0);
        const FramePtr picture(av_frame_alloc());
        ASSERT_EQ(avcodec_receive_frame(codec.get(), picture.get()), 0);
        EXPECT_EQ(picture->width, quorvel::testing::ReferenceMedia::kWidth);
        EXPECT_EQ(picture->height, quorvel::testing::ReferenceMedia::kHeight);
        EXPECT_NE(picture->data[0], nullptr);
        codec.reset();
        EXPECT_EQ(control->liveDevices(), 1);
    }
}

// Makes a YUV 4:2:0 picture whose samples follow a formula, or returns null when its buffers
// cannot be allocated. Sizes should be even, as the chroma loops halve them: 64x48 luma comes with
// 32x24 chroma.
FramePtr patternPicture(int width, int height) {
    FramePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    picture->pts = 4242;
    if (av_frame_get_buffer(picture.get(), 0) < 0) {
        return nullptr;
    }
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : height / 2;
        const int columns = plane == 0 ? width : width / 2;
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                // Rows are linesize bytes apart, which can be more than the width. The cast wraps
                // large sums: plane 1, row 2, column 3 gives 61 + 14 + 3 = 78, while plane 0, row
                // 47, column 63 gives 392, stored as 136.
                picture->data[plane][row * picture->linesize[plane] + column] =
                    static_cast<uint8_t>(plane * 61 + row * 7 + column);
            }
        }
    }
    return picture;
}

// Compares the visible samples of two YUV 4:2:0 pictures and skips the padding at row ends, which
// carries no picture content. The loops use the size of the first picture alone, so the caller
// must check that the sizes match.
bool samePixels(const AVFrame& a, const AVFrame& b) {
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? a.height : a.height / 2;
        const int columns = plane == 0 ? a.width : a.width / 2;
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                if (a.data[plane][row * a.linesize[plane] + column] !=
                    b.data[plane][row * b.linesize[plane] + column]) {
                    return false;
                }
            }
        }
    }
    return true;
}

// An uploaded picture looks like a GPU surface (the context's format, its size, no
// planes) and outlives its source; downloading gives the source's pixels back in
// memory of its own.
TEST(FakeAccelerationContextTest, UploadedPictureHasNoPlanesAndDownloadsItsPixels) {
    const auto control = std::make_shared<FakeAccelerationControl>();
    const FakeAccelerationContext context(control);
    FramePtr source = patternPicture(64, 48);
    ASSERT_TRUE(source);
    // The clone shares the source's buffers until av_frame_make_writable gives it a copy of its
    // own, so the expected pixels do not depend on the memory that upload() works with.
    const FramePtr reference(av_frame_clone(source.get()));
    ASSERT_EQ(av_frame_make_writable(reference.get()), 0);

    const FramePtr surface(context.upload(*source));
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->format, context.getPixelFormat());
    EXPECT_EQ(surface->width, 64);
    EXPECT_EQ(surface->height, 48);
    EXPECT_EQ(surface->pts, 4242);
    for (const uint8_t* plane : surface->data) {
        EXPECT_EQ(plane, nullptr);
    }
    // From here on only the stash behind the surface keeps the source's buffers alive.
    source.reset();

    const FramePtr downloaded(av_frame_alloc());
    ASSERT_EQ(FakeAccelerationContext::download(*surface, downloaded.get()), 0);
    EXPECT_EQ(downloaded->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(downloaded->width, 64);
    EXPECT_EQ(downloaded->height, 48);
    EXPECT_EQ(downloaded->pts, 4242);
    EXPECT_TRUE(samePixels(*downloaded, *reference));
}

TEST(FakeAccelerationContextTest, DownloadRefusesPicturesItDidNotUpload) {
    const auto control = std::make_shared<FakeAccelerationControl>();
    const FakeAccelerationContext context(control);
    const FramePtr software = patternPicture(16, 16);
    ASSERT_TRUE(software);
    const FramePtr bareSurface(av_frame_alloc());
    bareSurface->format = context.getPixelFormat();
    // The first frame fails on its format; the second has the right format but no opaque_ref. Both
    // are refused before the destination is written to.
    for (const AVFrame* frame : {software.get(), bareSurface.get()}) {
        const FramePtr destination(av_frame_alloc());
        EXPECT_EQ(FakeAccelerationContext::download(*frame, destination.get()), AVERROR(EINVAL));
        EXPECT_EQ(destination->data[0], nullptr);
    }
}

// The filter text carries the whole 64-bit count.
TEST(AccelerationContextTest, HwUploadFilterEndsWithTheExtraFrameCount) {
    const auto control = std::make_shared<FakeAccelerationControl>();
    const FakeAccelerationContext context(control);
    // The largest value catches narrowing: a signed conversion would print -1 and a 32-bit one
    // 4294967295.
    const std::pair<uint64_t, const char*> cases[] = {
        {4, "hwupload=extra_hw_frames=4"},
        {0, "hwupload=extra_hw_frames=0"},
        {std::numeric_limits<uint64_t>::max(), "hwupload=extra_hw_frames=18446744073709551615"},
    };
    for (const auto& [extraFrames, text] : cases) {
        EXPECT_EQ(context.hwUploadFilter(extraFrames), text);
    }
}

}  // namespace
}  // namespace quorvel::ffmpeg::testing
