/*
 * Checks who frees the picture behind a frame, using real FFmpeg frames and the reference count of
 * their first buffer. Each test takes an extra reference to that buffer, so the count can still be
 * read after the frame is gone: 2 while the picture lives, 1 once it has been freed. One test
 * decodes a JPEG made in memory and drops the decoder before the frame; the other runs deleters
 * and hints through a table.
 */
#include "decode/frames/frame_deleter.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "decode/frames/frame_format.h"
#include "decode/frames/media_frame.h"
#include "decode/frames/plane_layout.h"

namespace quorvel {
namespace {

// Odd on both sides, so the halved chroma planes round up: 33 x 17 luma goes with 17 x 9 chroma.
constexpr int kWidth = 33;
constexpr int kHeight = 17;
constexpr uint8_t kLuma = 180;
constexpr uint8_t kChroma = 128;
// What the JPEG round trip may change in a flat picture.
constexpr int kTolerance = 3;

// FFmpeg's free functions take the address of the pointer and null it, so this and the two structs
// below pass the address of their own parameter.
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AvFramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Opens encoder and decoder alike with the same size and pixel format. Returns null when opening
// fails; the smart pointer then frees the context.
CodecContextPtr openCodec(const AVCodec* codec) {
    CodecContextPtr context(avcodec_alloc_context3(codec));
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->time_base = AVRational{1, 25};
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return context;
}

// One flat odd-sized picture as JPEG, made in memory.
PacketPtr encodeFlatPicture() {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (encoder == nullptr) {
        return nullptr;
    }
    CodecContextPtr context = openCodec(encoder);
    AvFramePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUVJ420P;
    picture->width = kWidth;
    picture->height = kHeight;
    // Format and size must be set before this call, which works out the plane sizes from them.
    if (!context || av_frame_get_buffer(picture.get(), 0) < 0) {
        return nullptr;
    }
    for (int plane = 0; plane < 3; ++plane) {
        const uint64_t rows = planeRows(frameformat::I420, plane, kHeight);
        // Fills whole lines, padding included, because linesize can be larger than the visible
        // width.
        std::fill_n(picture->data[plane], picture->linesize[plane] * rows,
                    plane == 0 ? kLuma : kChroma);
    }
    PacketPtr packet(av_packet_alloc());
    if (avcodec_send_frame(context.get(), picture.get()) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0) {
        return nullptr;
    }
    return packet;
}

// Wraps a decoded picture without copying it, the frame taking the AVFrame over.
MediaFramePtr wrap(AVFrame* picture) {
    const uint32_t format = toFrameFormat(static_cast<AVPixelFormat>(picture->format));
    MediaFrame::Builder builder(mtype::Video, format, &FfmpegFrameDeleter::instance());
    builder.width(picture->width).height(picture->height);
    // Stops at the first missing plane, so formats with fewer than three planes work too.
    for (int plane = 0; plane < 3 && picture->data[plane] != nullptr; ++plane) {
        const auto stride = static_cast<uint64_t>(picture->linesize[plane]);
        // The length is stride times rows, which lets the test get the row count back as length /
        // stride.
        const MediaDataBuffer buffer(
            picture->data[plane], stride * planeRows(format, plane, picture->height), stride, 0, 0);
        builder.buffers(&buffer, 1);
    }
    MediaFramePtr frame(builder.buildNew());
    // From here the frame's deleter frees the AVFrame, which it finds by this hint; the caller
    // must have given up its own ownership.
    frame->setCustomData(picture, MediaFrame::CustomDataHint::AvFrame);
    return frame;
}

TEST(FfmpegFrameDeleterTest, FrameOutlivesTheDecoderThatMadeIt) {
    const PacketPtr jpeg = encodeFlatPicture();
    ASSERT_NE(jpeg, nullptr) << "libavcodec has no working MJPEG encoder";
    CodecContextPtr decoder = openCodec(avcodec_find_decoder(AV_CODEC_ID_MJPEG));
    ASSERT_NE(decoder, nullptr);
    AvFramePtr picture(av_frame_alloc());
    ASSERT_EQ(avcodec_send_packet(decoder.get(), jpeg.get()), 0);
    ASSERT_EQ(avcodec_receive_frame(decoder.get(), picture.get()), 0);
    // A second reference to the picture's luma buffer shows when the frame lets go.
    AVBufferRef* watch = av_buffer_ref(picture->buf[0]);
    ASSERT_NE(watch, nullptr);

    // release() hands the AVFrame over, so the smart pointer does not free it a second time.
    MediaFramePtr frame = wrap(picture.release());
    // Closed before any pixel is read: the checks below then depend on the frame's own reference
    // alone.
    decoder.reset();

    ASSERT_EQ(frame->getFormat(), frameformat::I420);
    ASSERT_EQ(frame->getBufferCount(), 3u);
    for (uint64_t plane = 0; plane < 3; ++plane) {
        const MediaDataBuffer& buffer = frame->getBuffer(plane);
        // Compares visible columns only, 33 for luma and (33 + 1) / 2 = 17 for chroma, and leaves
        // the padding at the end of each line out.
        const uint64_t width = plane == 0 ? kWidth : (kWidth + 1) / 2;
        const int expected = plane == 0 ? kLuma : kChroma;
        for (uint64_t row = 0; row < buffer.length / buffer.stride; ++row) {
            for (uint64_t column = 0; column < width; ++column) {
                ASSERT_LE(std::abs(buffer.data[row * buffer.stride + column] - expected),
                          kTolerance)
                    << "plane " << plane << " row " << row << " column " << column;
            }
        }
    }
    // With the decoder gone, the two references are the frame's picture and the watch.
    EXPECT_EQ(av_buffer_get_ref_count(watch), 2);

    // The frame moves into the thread, so its last pointer goes there and the deleter runs off the
    // main thread. The join makes sure this is over before the count is read.
    std::thread([held = std::move(frame)]() mutable { held.reset(); }).join();
    EXPECT_EQ(av_buffer_get_ref_count(watch), 1) << "the frame gave the decoder's picture back";
    av_buffer_unref(&watch);
}

TEST(FrameDeleterTest, OnlyTheFfmpegDeleterFreesAnAttachedAvFrame) {
    struct Case {
        const char* what;
        FrameDeleter* deleter;
        MediaFrame::CustomDataHint hint;
        bool freesPicture;
    };
    // Freeing needs both the FFmpeg deleter and the AvFrame hint; the other two rows each lack one
    // of them.
    const Case cases[] = {
        {"ffmpeg deleter, AVFrame", &FfmpegFrameDeleter::instance(),
         MediaFrame::CustomDataHint::AvFrame, true},
        {"ffmpeg deleter, other data", &FfmpegFrameDeleter::instance(),
         MediaFrame::CustomDataHint::None, false},
        {"generic deleter", &GenericFrameDeleter::instance(), MediaFrame::CustomDataHint::AvFrame,
         false},
    };
    for (const Case& c : cases) {
        AVFrame* picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_RGB24;
        picture->width = 4;
        picture->height = 2;
        ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
        AVBufferRef* watch = av_buffer_ref(picture->buf[0]);

        MediaFrame::Builder builder(mtype::Video, frameformat::RGB24, c.deleter);
        // RGB24 is packed in one plane, so a single buffer of two lines covers the picture.
        const MediaDataBuffer plane(picture->data[0], picture->linesize[0] * 2,
                                    picture->linesize[0], 0, 0);
        MediaFramePtr frame(builder.width(4).height(2).buffers(&plane, 1).buildNew());
        // The pointer is attached in every case, also with hint None, so only the deleter and the
        // hint decide what happens to it.
        frame->setCustomData(picture, c.hint);
        // Drops the only pointer to the frame, which runs the deleter at once.
        frame.reset();

        EXPECT_EQ(av_buffer_get_ref_count(watch), c.freesPicture ? 1 : 2) << c.what;
        // When the deleter left the picture alone the test still owns it and frees it here; in the
        // other case the pointer is already dangling and must not be used.
        if (!c.freesPicture) {
            av_frame_free(&picture);
        }
        av_buffer_unref(&watch);
    }
}

}  // namespace
}  // namespace quorvel
