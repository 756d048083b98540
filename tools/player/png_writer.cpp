/*
 * Converts a decoded picture to packed RGB, encodes it into a single PNG packet with libavcodec,
 * and writes that packet out. Each FFmpeg object and the file has an owner on the stack, so a
 * throw at any step releases what was made before it. The file is opened only once encoding has
 * succeeded, so an earlier failure leaves a picture already at the path untouched.
 */
#include "tools/player/png_writer.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_format.h"

namespace quorvel {

namespace {

// FFmpeg's free functions take the address of a pointer and set it to null; here that is the
// deleter's own copy, which is enough as the unique_ptr is done with it.
struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void check(int result, const char* what) {
    if (result < 0) {
        throw std::runtime_error(std::string("PNG: ") + what + " failed (" +
                                 std::to_string(result) + ")");
    }
}

}  // namespace

void writePng(const MediaFramePtr& picture, const std::string& path) {
    const int width = static_cast<int>(picture->getWidth());
    const int height = static_cast<int>(picture->getHeight());
    FfmpegFrameConverter converter;
    std::vector<uint8_t> rgb(
        converter.getFrameSize(picture->getWidth(), picture->getHeight(), frameformat::RGB24));
    converter.convert(picture, frameformat::RGB24, rgb.data(), rgb.size());

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        throw std::runtime_error("PNG: FFmpeg has no PNG encoder");
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!context || !frame || !packet) {
        throw std::runtime_error("PNG: out of memory");
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    // An encoder does not open without a time base; for a single still picture the value does not
    // affect the image.
    context->time_base = AVRational{1, 25};
    check(avcodec_open2(context.get(), codec, nullptr), "opening the encoder");
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    // Points the frame into rgb without copying, so rgb must stay alive until the frame is sent.
    // The alignment of 1 means rows without padding: a picture 320 wide has 960 bytes a row.
    check(av_image_fill_arrays(frame->data, frame->linesize, rgb.data(), AV_PIX_FMT_RGB24, width,
                               height, 1),
          "laying out the picture");
    check(avcodec_send_frame(context.get(), frame.get()), "encoding");
    // One frame gives one packet at once with PNG, so there is no draining. "Not ready yet" is a
    // negative code too and would throw.
    check(avcodec_receive_packet(context.get(), packet.get()), "encoding");

    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        throw std::runtime_error("PNG: cannot write " + path);
    }
    // The file is closed by hand because buffered bytes may fail to reach the disk only at that
    // point. release() comes first so that the deleter does not close it again; after a short
    // write the deleter does the closing.
    if (std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), file.get()) !=
            static_cast<size_t>(packet->size) ||
        std::fclose(file.release()) != 0) {
        throw std::runtime_error("PNG: cannot write " + path);
    }
}

}  // namespace quorvel
