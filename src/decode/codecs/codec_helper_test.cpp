/*
 * Tests how tracks are matched to helpers and FFmpeg codec ids, how the helpers set up contexts
 * and carry packets and pictures across, and how frames are wrapped, allocated and converted. Most
 * tests are tables of cases run through one loop, with SCOPED_TRACE or a streamed value naming the
 * case that failed. Frames and contexts sit in owning pointers. Where a call takes a frame over on
 * success, the test either releases it beforehand or passes get() and releases after the success
 * check, so a refused frame is still freed once.
 */
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "decode/accel/testing/fake_acceleration_context.h"
#include "decode/codecs/audio_codec_helper.h"
#include "decode/codecs/codec_helper_factory.h"
#include "decode/codecs/codec_ids.h"
#include "decode/codecs/decode_error.h"
#include "decode/codecs/frame_wrapping.h"
#include "decode/codecs/h264_codec_helper.h"
#include "decode/codecs/jpeg_codec_helper.h"
#include "decode/codecs/packet_buffer.h"
#include "decode/frames/frame_format.h"
#include "decode/h264/bit_writer.h"
#include "decode/h264/sps_writer.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "tests/support/log_capture.h"

namespace quorvel::ffmpeg {
namespace {

using Bytes = std::vector<uint8_t>;

// avcodec_free_context wants the address of a pointer and nulls it, which here affects the local
// copy alone. It frees the extradata as well, so tests that set extradata must allocate it with
// FFmpeg's allocator.
struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;

// Frees a frame that is still the test's own. Once a wrapper has taken the frame, the owner must
// call release(), or the frame would be freed twice.
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Naming the decoder at allocation fills in the context's codec_id and lets tests call
// avcodec_open2 later with a null codec.
ContextPtr contextFor(AVCodecID id) {
    return ContextPtr(avcodec_alloc_context3(avcodec_find_decoder(id)));
}

// A baseline SPS NAL unit for a 320x240 coded picture with these crop offsets.
Bytes spsWithCrop(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
    SequenceParameterSet sps;
    sps.profileIdc = 66;
    sps.levelIdc = 30;
    sps.maxNumRefFrames = 1;
    // Sizes are coded in 16-pixel macroblocks less one: (19 + 1) * 16 = 320 and (14 + 1) * 16 =
    // 240.
    sps.picWidthInMbsMinus1 = 19;
    sps.picHeightInMapUnitsMinus1 = 14;
    sps.frameMbsOnlyFlag = true;
    sps.frameCroppingFlag = true;
    // For 4:2:0 video coded as whole frames, an offset counts units of two luma samples, so a
    // bottom offset of 4 cuts 8 rows.
    sps.frameCropLeftOffset = left;
    sps.frameCropRightOffset = right;
    sps.frameCropTopOffset = top;
    sps.frameCropBottomOffset = bottom;
    Bytes rbsp(64);
    BitWriter writer(rbsp.data(), rbsp.size());
    EXPECT_TRUE(writeSps(writer, sps));
    // The low five bits of 0x67 are 7, the NAL type of a sequence parameter set. Just the bytes
    // actually written follow it, not the whole 64-byte scratch buffer.
    Bytes nal{0x67};
    nal.insert(nal.end(), rbsp.begin(), rbsp.begin() + static_cast<long>(writer.bytesWritten()));
    return nal;
}

// Gives tests pooled samples built from literal bytes and reads them back. The sample pool is
// built on the buffer pool, so the buffer pool has to be declared first.
class SamplesTest : public ::testing::Test {
protected:
    MediaSamplePtr sampleOf(const Bytes& payload) {
        // An empty payload becomes a sample whose chain has no buffers, which is the case a helper
        // must survive when it looks for a first byte.
        if (payload.empty()) {
            return samples->makeSample(1, BufferChain());
        }
        MediaSamplePtr sample = samples->allocateSample(1, payload.size());
        // The whole payload goes into the first partition, so a test must keep its payload small
        // enough for one.
        BufferHeader* partition = sample->data.get()->first();
        std::copy(payload.begin(), payload.end(), partition->data());
        return sample;
    }
    static Bytes bytesOf(const MediaSample& sample) {
        Bytes out;
        // Follows the chain to its end, so a sample split over several partitions still compares
        // as one run of bytes.
        for (BufferHeader* p = sample.data.get()->first(); p != nullptr; p = p->next) {
            out.insert(out.end(), p->data(), p->data() + p->size);
        }
        return out;
    }

    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(4096);
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(buffers);
};

TEST(CodecHelperFactoryTest, PicksTheHelperOfEachTrackAndNoneForMpeg4) {
    struct Case {
        mtype::MediaType type;
        int codec;
        std::string expected;
    };
    // The media type matters as much as the codec: AAC under video and H.264 under an unknown type
    // get no helper, whereas audio accepts even the metadata codec.
    const Case cases[] = {
        {mtype::Video, mtype::H264, "h264"},       {mtype::Video, mtype::Mjpeg, "jpeg"},
        {mtype::Video, mtype::Mpeg4, "none"},      {mtype::Video, mtype::Aac, "none"},
        {mtype::Audio, mtype::G711, "audio"},      {mtype::Audio, mtype::G726, "audio"},
        {mtype::Audio, mtype::Aac, "audio"},       {mtype::Audio, mtype::LinearPcm16, "audio"},
        {mtype::Audio, mtype::OnvifMeta, "audio"}, {mtype::Application, mtype::OnvifMeta, "none"},
        {mtype::Unknown, mtype::H264, "none"},
    };
    for (const Case& c : cases) {
        const auto helper = createCodecHelper(c.type, static_cast<mtype::CodecType>(c.codec));
        // A dynamic_cast of a null pointer gives null, so a missing helper passes through the
        // chain and stays "none".
        std::string kind = "none";
        if (dynamic_cast<H264CodecHelper*>(helper.get()) != nullptr) {
            kind = "h264";
        } else if (dynamic_cast<JpegCodecHelper*>(helper.get()) != nullptr) {
            kind = "jpeg";
        } else if (auto* audio = dynamic_cast<AudioCodecHelper*>(helper.get())) {
            kind = "audio";
            EXPECT_EQ(audio->codec(), c.codec);
        }
        EXPECT_EQ(kind, c.expected) << c.type << "/" << c.codec;
    }
}

TEST(CodecIdsTest, MapsEachTrackCodecToItsDecoderAndBack) {
    struct Case {
        mtype::MediaType type;
        mtype::CodecType codec;
        AVCodecID id;
    };
    const Case cases[] = {
        {mtype::Video, mtype::Mjpeg, AV_CODEC_ID_MJPEG},
        {mtype::Video, mtype::Mpeg4, AV_CODEC_ID_MPEG4},
        {mtype::Video, mtype::H264, AV_CODEC_ID_H264},
        {mtype::Audio, mtype::G711, AV_CODEC_ID_PCM_MULAW},
        {mtype::Audio, mtype::G726, AV_CODEC_ID_ADPCM_G726},
        {mtype::Audio, mtype::Aac, AV_CODEC_ID_AAC},
        {mtype::Audio, mtype::LinearPcm16, AV_CODEC_ID_PCM_S16LE},
    };
    // Each pair is checked in both directions, so a table entry changed on one side alone fails
    // here.
    for (const Case& c : cases) {
        EXPECT_EQ(toAvCodecId(c.type, c.codec), c.id) << c.codec;
        EXPECT_EQ(fromAvCodecId(c.id), std::make_pair(c.type, c.codec)) << c.codec;
    }
    // The lookup depends on type and codec together: H.264 is a video codec and finds nothing as
    // audio. Going back, A-law and HEVC have no entry and come out as an unknown type and codec 0.
    EXPECT_EQ(toAvCodecId(mtype::Audio, mtype::H264), AV_CODEC_ID_NONE);
    EXPECT_EQ(toAvCodecId(mtype::Video, mtype::OnvifMeta), AV_CODEC_ID_NONE);
    EXPECT_EQ(fromAvCodecId(AV_CODEC_ID_PCM_ALAW).first, mtype::Unknown);
    EXPECT_EQ(static_cast<int>(fromAvCodecId(AV_CODEC_ID_HEVC).second), 0);
    // Linear PCM has no name of its own in log lines.
    EXPECT_EQ(toText(mtype::LinearPcm16), "104");
    EXPECT_EQ(toText(mtype::Aac), "aac");
}

TEST(CodecIdsTest, AG711TrackOfProfileOneIsALawAndAnyOtherMuLaw) {
    struct Case {
        mtype::CodecType codec;
        uint32_t profile;
        AVCodecID id;
    };
    // Profile 2 shows that just the A-law profile switches the law and that other values do not.
    // The PCM row shows that the profile has no effect outside G.711.
    const Case cases[] = {
        {mtype::G711, 0, AV_CODEC_ID_PCM_MULAW},
        {mtype::G711, kG711ALawProfile, AV_CODEC_ID_PCM_ALAW},
        {mtype::G711, 2, AV_CODEC_ID_PCM_MULAW},
        {mtype::LinearPcm16, kG711ALawProfile, AV_CODEC_ID_PCM_S16LE},
    };
    for (const Case& c : cases) {
        TrackInfo track;
        track.mediaType = mtype::Audio;
        track.codec = c.codec;
        track.profile = c.profile;
        EXPECT_EQ(toAvCodecId(track), c.id) << c.codec << " profile " << c.profile;
    }
}

TEST(AudioCodecHelperTest, AG711TrackThatChangesItsLawAsksForReinit) {
    media::TrackMetadata track;
    track.mediaType = mtype::Audio;
    track.codec = mtype::G711;
    // The context is never opened, because the law check needs nothing but the codec_id that
    // allocation sets. It is a raw pointer, so the test frees it by hand at the end.
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_PCM_MULAW));
    ASSERT_NE(context, nullptr);
    AudioCodecHelper helper(mtype::G711);
    // A default description has profile 0, which means mu-law and matches the context. There is no
    // extradata either, so nothing else can ask for a reinit.
    EXPECT_FALSE(helper.needsReinit(track, context));
    track.profile = kG711ALawProfile;
    EXPECT_TRUE(helper.needsReinit(track, context));
    avcodec_free_context(&context);
}

TEST(H264CodecHelperTest, ParameterSetsLeadThePacketWithStartCodesAndSetTheSurfaceCrop) {
    H264CodecHelper helper;
    media::TrackMetadata metadata;
    const Bytes sps = spsWithCrop(0, 0, 0, 4);
    const Bytes pps{0x68, 0xce, 0x3c, 0x80};
    metadata.configuration = {sps, pps};
    // The byte already in the packet shows that the parameter sets are appended and do not replace
    // what is there.
    Bytes packet{0xaa};

    const std::size_t written = helper.writeParameterSets(metadata, nullptr, packet);

    Bytes expected{0xaa, 0, 0, 0, 1};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), pps.begin(), pps.end());
    EXPECT_EQ(packet, expected);
    // The return value counts the bytes added, start codes included, and so leaves out the 0xaa.
    EXPECT_EQ(written, expected.size() - 1);
    EXPECT_EQ(helper.crop().bottom, 8u);
    EXPECT_EQ(helper.crop().top + helper.crop().left + helper.crop().right, 0u);

    // A later description without cropping keeps the crop this helper learnt.
    media::TrackMetadata withoutCrop;
    // Neither blob is a sequence parameter set, one being a picture parameter set and the other
    // empty. The helper must cope with both and leave the crop at 8.
    withoutCrop.configuration = {pps, {}};
    helper.writeParameterSets(withoutCrop, nullptr, packet);
    EXPECT_EQ(helper.crop().bottom, 8u);
}

TEST_F(SamplesTest, H264SkipsSamplesThatCarryNoPicture) {
    H264CodecHelper helper;
    struct Case {
        Bytes payload;
        bool skipped;
    };
    // The low five bits of the first byte are the NAL type. Types 6, 9, 10, 11 and 12 (0x06, 0x09,
    // 0x0a, 0x0b, 0x0c) and 0 are skipped, as is an empty sample. Slices pass (0x65 is type 5,
    // 0x41 is type 1), and so do the parameter sets 0x67 and 0x68, which the decoder needs
    // although they hold no picture.
    const Case cases[] = {
        {{}, true},
        {{0x06, 0x05}, true},
        {{0x09, 0xf0}, true},
        {{0x0a}, true},
        {{0x0b}, true},
        {{0x0c, 0xff}, true},
        {{0x00}, true},
        {{0x65, 0x88}, false},
        {{0x67, 0x42}, false},
        {{0x41, 0x9a}, false},
        {{0x68}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helper.shouldSkip(*sampleOf(c.payload)), c.skipped)
            << (c.payload.empty() ? -1 : c.payload[0]);
    }
    JpegCodecHelper jpeg;
    AudioCodecHelper audio(mtype::G711);
    // The H.264 helper would skip these same first bytes. In JPEG or audio data they are ordinary
    // content, so the other helpers must let them through.
    EXPECT_FALSE(jpeg.shouldSkip(*sampleOf({0x06})));
    EXPECT_FALSE(audio.shouldSkip(*sampleOf({0x09})));
}

TEST_F(SamplesTest, H264PacketBecomesASampleFromItsFirstSlice) {
    H264CodecHelper helper;
    struct Case {
        Bytes packet;
        Bytes sample;  // empty: no sample
    };
    // Start codes of three and four bytes both count, and the sample begins after the one in front
    // of the first slice, so a delimiter or SEI ahead of it is dropped. 0x74 is NAL type 20, a
    // slice extension, and counts as a slice. Parameter sets alone, or a start code with nothing
    // behind it, give no sample.
    const Case cases[] = {
        {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88, 0x84}, {0x65, 0x88, 0x84}},
        {{0, 0, 1, 0x06, 0x01, 0, 0, 1, 0x41, 0x9a}, {0x41, 0x9a}},
        {{0, 0, 1, 0x74, 0x01}, {0x74, 0x01}},
        {{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}, {}},
        {{0, 0, 1}, {}},
    };
    for (const Case& c : cases) {
        // The packet merely borrows the test's bytes and has no buffer reference, so it must not
        // be unreferenced. The const_cast is needed because AVPacket::data is not const, while
        // makeSample takes a const packet.
        AVPacket packet{};
        packet.data = const_cast<uint8_t*>(c.packet.data());
        packet.size = static_cast<int>(c.packet.size());
        const MediaSamplePtr sample = helper.makeSample(&packet, *samples);
        if (c.sample.empty()) {
            EXPECT_FALSE(sample);
        } else {
            ASSERT_TRUE(sample);
            EXPECT_EQ(bytesOf(*sample), c.sample);
        }
    }
}

TEST(H264CodecHelperTest, MetadataKeepsTheParameterSetsOfTheExtradata) {
    ContextPtr context = contextFor(AV_CODEC_ID_H264);
    // The units are parted at four-byte start codes. The SEI unit 0x06 0x05 is left out of the
    // result, while the 0, 0, 1 inside the last unit does not split it: 0x65 stays part of the
    // 0x68 blob.
    const Bytes extradata{0,    0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1,   0x06,
                          0x05, 0, 0, 0, 1,    0x68, 0xce, 0, 0, 1, 0x65};
    // The context frees this memory with FFmpeg's allocator, so a plain new or a vector's storage
    // would not do. The extra 64 zeroed bytes are padding behind the data and are not counted in
    // extradata_size.
    context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + 64));
    std::copy(extradata.begin(), extradata.end(), context->extradata);
    context->extradata_size = static_cast<int>(extradata.size());
    context->width = 320;
    context->height = 240;

    const auto metadata = H264CodecHelper().makeMetadata(context.get());

    EXPECT_EQ(metadata->codec, mtype::H264);
    EXPECT_EQ(metadata->clockRate, 90000u);
    EXPECT_EQ(metadata->configuration,
              (std::vector<Bytes>{{0x67, 0x42, 0x00}, {0x68, 0xce, 0, 0, 1, 0x65}}));
    ASSERT_TRUE(std::holds_alternative<media::VideoInfo>(metadata->info));
    EXPECT_EQ(std::get<media::VideoInfo>(metadata->info).height, 240u);
    EXPECT_TRUE(metadata->hasParameterSets);
}

// Format and size must be set before av_frame_get_buffer, which works out the planes from them.
// Alignment 0 lets FFmpeg choose, so a linesize may be larger than the row it holds. The samples
// are left unset.
FramePtr yuvFrame(AVPixelFormat format, int width, int height) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    return frame;
}

TEST(FrameWrappingTest, PlanesSpanTheirRowsWithOddChromaRowsRoundedUp) {
    struct Case {
        int width;
        int height;
        uint32_t format;
        std::array<int, 3> rows;  // rows per buffer, in the frame's order
    };
    // 241 luma rows need (241 + 1) / 2 = 121 chroma rows. Rounding down to 120 would leave the
    // last luma row without its chroma.
    const Case cases[] = {
        {1920, 1080, frameformat::I420, {1080, 540, 540}},
        {321, 241, frameformat::I420, {241, 121, 121}},
        {321, 241, frameformat::YV12, {241, 121, 121}},
    };
    for (const Case& c : cases) {
        FramePtr frame = yuvFrame(AV_PIX_FMT_YUV420P, c.width, c.height);
        // Pointers and strides are noted before wrapping, so the expectations do not depend on
        // anything the call does to the frame.
        const std::array<uint8_t*, 3> planes{frame->data[0], frame->data[1], frame->data[2]};
        const std::array<int, 3> strides{frame->linesize[0], frame->linesize[1],
                                         frame->linesize[2]};
        const MediaFramePtr wrapped = wrapVideoFrame(frame.get(), c.format, nullptr);
        ASSERT_TRUE(wrapped);
        // Ownership moves when wrapping succeeds. Had the assertion above failed, the frame would
        // still belong to this pointer and be freed by it.
        frame.release();
        ASSERT_EQ(wrapped->getBufferCount(), 3u);
        const bool exchanged = c.format == frameformat::YV12;
        for (std::size_t i = 0; i < 3; ++i) {
            // YV12 stores V before U, so buffer 1 is expected to be plane 2 (3 - 1) and buffer 2
            // to be plane 1 (3 - 2). Luma stays in place.
            const std::size_t from = exchanged && i > 0 ? 3 - i : i;
            EXPECT_EQ(wrapped->getBuffer(i).data, planes[from]) << c.width << " plane " << i;
            EXPECT_EQ(wrapped->getBuffer(i).stride, static_cast<uint64_t>(strides[from]));
            EXPECT_EQ(wrapped->getBuffer(i).length,
                      static_cast<uint64_t>(strides[from]) * static_cast<uint64_t>(c.rows[i]));
        }
        EXPECT_EQ(wrapped->getWidth(), static_cast<uint64_t>(c.width));
        EXPECT_EQ(wrapped->getCustomDataHint(), MediaFrame::CustomDataHint::AvFrame);
    }
}

TEST(FrameWrappingTest, FullHdPlanesHaveTheirExactSizes) {
    FramePtr frame = yuvFrame(AV_PIX_FMT_YUV420P, 1920, 1080);
    // The strides are set to the bare row widths, as FFmpeg's alignment could pad them and change
    // the lengths. That leaves 1920 * 1080 = 2073600 bytes of luma and 960 * 540 = 518400 for each
    // chroma plane. No pixels are touched, so the memory need not match.
    frame->linesize[0] = 1920;
    frame->linesize[1] = frame->linesize[2] = 960;
    const MediaFramePtr wrapped = wrapVideoFrame(frame.release(), frameformat::I420, nullptr);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->getBuffer(0).length, 2073600u);
    EXPECT_EQ(wrapped->getBuffer(1).length, 518400u);
    EXPECT_EQ(wrapped->getBuffer(2).length, 518400u);
}

TEST(FrameWrappingTest, RefusesAPictureFormatWithoutACodeAndLeavesTheFrameToTheCaller) {
    // The capture has to exist before the call whose message it checks.
    quorvel::testing::LogCapture log("ffmpegutils");
    FramePtr frame = yuvFrame(AV_PIX_FMT_YUV444P16LE, 16, 16);
    // The frame is passed with get() and never released, so its owner frees it after the refusal.
    EXPECT_FALSE(wrapVideoFrame(frame.get(), frameformat::Unsupported, nullptr));
    EXPECT_TRUE(log.contains("Unexpected pixel format (format: 999, frame format: " +
                             std::to_string(AV_PIX_FMT_YUV444P16LE) + ")"));
}

// Plane values of a flat picture: luma, then each chroma plane.
void paint(AVFrame& frame, const std::array<int, 3>& values) {
    const AVPixFmtDescriptor* descriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    // Stops at the first missing plane, so a grey picture gets luma alone. NV12 has one
    // interleaved chroma plane, which takes the first chroma value for both components; that works
    // because the callers pass equal values.
    for (int plane = 0; plane < 3 && frame.data[plane] != nullptr; ++plane) {
        // Chroma rows are rounded up when the format halves them: 18 rows give 9 in 4:2:0, while
        // 4:2:2 and 4:4:4 keep 18.
        const int rows =
            plane == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, descriptor->log2_chroma_h);
        // Whole strides are filled, padding included, so one fill covers the plane.
        std::fill_n(
            frame.data[plane],
            static_cast<std::size_t>(frame.linesize[plane]) * static_cast<std::size_t>(rows),
            static_cast<uint8_t>(values[static_cast<std::size_t>(plane)]));
    }
}

TEST(VideoCodecHelperTest, SoftwarePicturesLeaveAsLimitedRangeI420) {
    struct Case {
        AVPixelFormat format;
        AVColorRange range;
        bool converted;
    };
    // A picture passes through unconverted just when it is 4:2:0 planar and not marked full range;
    // an unspecified range counts as limited. Another chroma layout, a full-range mark or NV12's
    // interleaving leads to a conversion.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, false},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, false},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, true},
        {AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_YUV444P, AVCOL_RANGE_MPEG, true},
        {AV_PIX_FMT_YUVJ444P, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_YUVJ440P, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_YUVJ411P, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_GRAY8, AVCOL_RANGE_JPEG, true},
        {AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " range " +
                     std::to_string(c.range));
        // 34x18 halves to 17x9 chroma, an odd size in both directions, which exercises the edges
        // of the conversion.
        FramePtr frame = yuvFrame(c.format, 34, 18);
        frame->color_range = c.range;
        // White in the picture's own range, with neutral chroma.
        paint(*frame, {c.range == AVCOL_RANGE_JPEG ? 255 : 235, 128, 128});
        // The address is kept for the comparison below, since the owner gives the frame up before
        // then. It must not be dereferenced after makeFrame, which has taken the frame over.
        AVFrame* picture = frame.get();
        const MediaFramePtr made = JpegCodecHelper().makeFrame(picture, nullptr);
        ASSERT_TRUE(made);
        frame.release();
        EXPECT_EQ(made->getFormat(), frameformat::I420);
        ASSERT_EQ(made->getBufferCount(), 3u);
        EXPECT_EQ(made->getWidth(), 34u);
        EXPECT_EQ(made->getHeight(), 18u);
        EXPECT_EQ(made->getCustomDataHint(), MediaFrame::CustomDataHint::AvFrame);
        // A converted picture lives in a different AVFrame, so the address tells whether a
        // conversion took place.
        EXPECT_EQ(made->getCustomData() != picture, c.converted);
        // Limited-range white, as the renderers read it, to the last row.
        const MediaDataBuffer& luma = made->getBuffer(0);
        // Row 17 and column 33 are the last luma pixel of 34x18, and row 8 with column 16 the last
        // of the 17x9 chroma plane. A conversion that stopped short would show up there. The
        // tolerance of 1 allows for rounding.
        EXPECT_NEAR(luma.data[luma.stride * 17 + 33], 235, 1);
        EXPECT_NEAR(made->getBuffer(2).data[made->getBuffer(2).stride * 8 + 16], 128, 1);
    }
}

TEST(VideoCodecHelperTest, TinyPicturesConvertWithinTheirPlanes) {
    // Odd sizes down to one pixel, as a broken or hostile JPEG may declare.
    for (const AVPixelFormat format : {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_GRAY8,
                                       AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV420P10LE}) {
        for (const auto& [width, height] : {std::pair{1, 1}, {2, 1}, {1, 2}, {3, 3}, {5, 7}}) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(width) +
                         "x" + std::to_string(height));
            FramePtr frame = yuvFrame(format, width, height);
            // The samples were never painted, so just the shape of the result is checked and not
            // its values.
            const MediaFramePtr made = JpegCodecHelper().makeFrame(frame.get(), nullptr);
            ASSERT_TRUE(made);
            frame.release();
            EXPECT_EQ(made->getFormat(), frameformat::I420);
            EXPECT_EQ(made->getWidth(), static_cast<uint64_t>(width));
            EXPECT_EQ(made->getHeight(), static_cast<uint64_t>(height));
            ASSERT_EQ(made->getBufferCount(), 3u);
            // Half the height rounded up: a height of 1 still needs one chroma row and 7 needs
            // four. The check is a lower bound because a plane may be longer than its visible
            // rows.
            EXPECT_GE(made->getBuffer(1).length,
                      made->getBuffer(1).stride * static_cast<uint64_t>((height + 1) / 2));
        }
    }
}

TEST(VideoCodecHelperTest, APictureInAFormatNothingConvertsIsADecodeErrorAndStaysWithTheCaller) {
    auto control = std::make_shared<testing::FakeAccelerationControl>();
    const auto accel = std::make_shared<testing::FakeAccelerationContext>(control);
    FramePtr picture = yuvFrame(AV_PIX_FMT_YUV420P, 32, 16);
    // A surface of a device the decoder was not given, and one of another kind.
    FramePtr surface(accel->upload(*picture));
    ASSERT_TRUE(surface);
    // This frame has a format and a size but no surface behind it, so the helper has to refuse it
    // by its format without reading any data.
    FramePtr foreign(av_frame_alloc());
    foreign->format = AV_PIX_FMT_VAAPI;
    foreign->width = 32;
    foreign->height = 16;
    for (AVFrame* frame : {surface.get(), foreign.get()}) {
        SCOPED_TRACE(av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
        try {
            // Without an acceleration context neither surface can be accepted. Reaching the next
            // line means nothing was thrown and fails the test.
            H264CodecHelper().makeFrame(frame, nullptr);
            ADD_FAILURE() << "no decode error";
        } catch (const DecodeError& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Unsupported pixel format ") +
                          av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
        }
        // Still the caller's: its size is as it was and freeing it is up to the caller.
        EXPECT_EQ(frame->width, 32);
    }
}

TEST(FrameWrappingTest, AllocatesPicturesOfEachFormatAndRefusesOthers) {
    struct Case {
        uint32_t format;
        std::size_t buffers;
    };
    // The number of buffers follows the layout: three for separate luma and chroma planes, two for
    // NV12 with its interleaved chroma, one for packed formats. The odd 33x17 size must come back
    // as asked for, not rounded to even.
    const Case cases[] = {{frameformat::I420, 3},
                          {frameformat::YV12, 3},
                          {frameformat::NV12, 2},
                          {frameformat::RGB24, 1},
                          {frameformat::YUYV, 1}};
    for (const Case& c : cases) {
        const MediaFramePtr frame = allocFrame(c.format, 33, 17);
        ASSERT_TRUE(frame) << c.format;
        EXPECT_EQ(frame->getFormat(), c.format);
        EXPECT_EQ(frame->getBufferCount(), c.buffers);
        EXPECT_EQ(frame->getHeight(), 17u);
    }
    quorvel::testing::LogCapture log("ffmpegutils");
    // S16 is a sample format for audio, so there is no picture to allocate. The result is null and
    // the refusal is logged.
    EXPECT_FALSE(allocFrame(frameformat::S16, 33, 17));
    EXPECT_FALSE(log.texts().empty());
}

// Supplies an acceleration context that needs no GPU. The control is declared first because the
// context is constructed with it.
class SurfaceCropTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeAccelerationControl> control =
        std::make_shared<testing::FakeAccelerationControl>();
    std::shared_ptr<testing::FakeAccelerationContext> accel =
        std::make_shared<testing::FakeAccelerationContext>(control);
};

TEST_F(SurfaceCropTest, OnlyGpuSurfacesCarryTheStreamCrop) {
    H264CodecHelper helper;
    media::TrackMetadata metadata;
    // Four different offsets, doubled to 2, 4, 6 and 8 pixels, so two sides mixed up would show.
    metadata.configuration = {spsWithCrop(1, 2, 3, 4)};
    Bytes packet;
    // The helper learns the crop here, so this call must come before makeFrame. The packet it
    // fills is not used.
    helper.writeParameterSets(metadata, nullptr, packet);

    FramePtr picture = yuvFrame(AV_PIX_FMT_YUV420P, 320, 240);
    AVFrame* surface = accel->upload(*picture);
    ASSERT_NE(surface, nullptr);
    // The surface is a raw pointer that the returned frame takes over, so nothing in the test
    // frees it.
    const MediaFramePtr onGpu = helper.makeFrame(surface, accel);
    ASSERT_TRUE(onGpu);
    // The picture stays on the device, so there are no planes in memory to offer.
    EXPECT_EQ(onGpu->getBufferCount(), 0u);
    EXPECT_EQ(onGpu->getFormat(), frameformat::DXVA2);
    EXPECT_EQ(onGpu->getCropLeft(), 2u);
    EXPECT_EQ(onGpu->getCropRight(), 4u);
    EXPECT_EQ(onGpu->getCropTop(), 6u);
    EXPECT_EQ(onGpu->getCropBottom(), 8u);

    // FFmpeg fell back to software inside an accelerated context: the picture is
    // already cropped, so cropping it again would cut the picture twice.
    const MediaFramePtr inMemory = helper.makeFrame(picture.release(), accel);
    ASSERT_TRUE(inMemory);
    EXPECT_EQ(inMemory->getBufferCount(), 3u);
    EXPECT_EQ(inMemory->getCropLeft() + inMemory->getCropRight() + inMemory->getCropTop() +
                  inMemory->getCropBottom(),
              0u);
}

TEST(AudioWrappingTest, PlanesHoldEachChannelsSamples) {
    struct Case {
        AVSampleFormat format;
        int channels;
        int samples;
        uint32_t expectedFormat;
        std::size_t buffers;
        uint64_t bytes;
    };
    // Lengths are samples times sample size: 160 * 2 = 320 bytes for mono S16 and 1024 * 4 = 4096
    // for each planar float channel. Stereo therefore means two buffers of 4096 and not one of
    // 8192.
    const Case cases[] = {
        {AV_SAMPLE_FMT_S16, 1, 160, frameformat::S16, 1, 320},
        {AV_SAMPLE_FMT_FLTP, 2, 1024, frameformat::FloatPlanar, 2, 4096},
        {AV_SAMPLE_FMT_FLTP, 1, 1024, frameformat::FloatPlanar, 1, 4096},
    };
    for (const Case& c : cases) {
        FramePtr frame(av_frame_alloc());
        frame->format = c.format;
        frame->nb_samples = c.samples;
        frame->sample_rate = 8000;
        av_channel_layout_default(&frame->ch_layout, c.channels);
        ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        const MediaFramePtr wrapped =
            AudioCodecHelper(mtype::Aac).makeFrame(frame.release(), nullptr);
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->getFormat(), c.expectedFormat);
        ASSERT_EQ(wrapped->getBufferCount(), c.buffers);
        for (std::size_t i = 0; i < c.buffers; ++i) {
            EXPECT_EQ(wrapped->getBuffer(i).length, c.bytes);
        }
        EXPECT_EQ(wrapped->getChannels(), static_cast<uint64_t>(c.channels));
        EXPECT_EQ(wrapped->getSampleRate(), 8000u);
        EXPECT_EQ(wrapped->getSampleCount(), static_cast<uint64_t>(c.samples));
    }
}

TEST(AudioCodecHelperTest, RawAudioPlaysAtTheRateAndChannelsItsTrackDescribes) {
    struct Case {
        std::string name;
        mtype::CodecType codec;
        uint32_t clockRate;
        uint32_t bitRate;
        std::optional<media::AudioInfo> audio;
        int sampleRate;
        int channels;
    };
    // Channels come from the bit rate when nothing better is given: 128000 / (8000 * 8) is 2 for
    // G.711, but 128000 / (8000 * 16) is 1 for PCM. 300000 is no multiple of 256000, so that track
    // stays mono. Audio information with 0 channels still supplies the rate, and 512000 / (16000 *
    // 16) then gives 2 channels.
    const Case cases[] = {
        {"G.711 at 8 kHz", mtype::G711, 8000, 64000, {}, 8000, 1},
        {"G.711 at 16 kHz", mtype::G711, 16000, 128000, {}, 16000, 1},
        {"G.711 in stereo", mtype::G711, 8000, 128000, {}, 8000, 2},
        {"G.711 saying nothing", mtype::G711, 0, 0, {}, 8000, 1},
        {"G.711 with a default-made clock", mtype::G711, 1, 0, {}, 8000, 1},
        {"PCM at 8 kHz", mtype::LinearPcm16, 8000, 128000, {}, 8000, 1},
        {"PCM at 16 kHz", mtype::LinearPcm16, 16000, 256000, {}, 16000, 1},
        {"PCM at 16 kHz without a bit rate", mtype::LinearPcm16, 16000, 0, {}, 16000, 1},
        {"PCM at 44.1 kHz in stereo", mtype::LinearPcm16, 44100, 1411200, {}, 44100, 2},
        {"PCM with a bit rate of no whole channel count",
         mtype::LinearPcm16,
         16000,
         300000,
         {},
         16000,
         1},
        {"PCM saying nothing", mtype::LinearPcm16, 0, 0, {}, 8000, 1},
        {"PCM with a clock rate no audio has", mtype::LinearPcm16, 1000000, 0, {}, 8000, 1},
        {"PCM whose audio information says more", mtype::LinearPcm16, 8000, 0,
         media::AudioInfo{16000, 2, 16}, 16000, 2},
        {"PCM whose audio information has no channels", mtype::LinearPcm16, 16000, 512000,
         media::AudioInfo{16000, 0, 16}, 16000, 2},
        // Its code size depends on the 8 kHz it always runs at.
        {"G.726", mtype::G726, 16000, 32000, media::AudioInfo{16000, 2, 4}, 8000, 1},
        {"AAC keeps what its decoder reads", mtype::Aac, 16000, 0, media::AudioInfo{16000, 1, 16},
         48000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr context = contextFor(toAvCodecId(mtype::Audio, c.codec));
        // The context starts at 48 kHz stereo, values no raw case expects as a pair, so a field
        // left unset is noticed. For AAC the same values must survive untouched.
        context->sample_rate = 48000;
        av_channel_layout_default(&context->ch_layout, 2);
        media::TrackMetadata metadata;
        metadata.mediaType = mtype::Audio;
        metadata.codec = c.codec;
        metadata.clockRate = c.clockRate;
        metadata.bitRate = c.bitRate;
        if (c.audio) {
            metadata.info = *c.audio;
        }
        AudioCodecHelper(c.codec).configureContext(metadata, context.get());
        EXPECT_EQ(context->sample_rate, c.sampleRate);
        EXPECT_EQ(context->ch_layout.nb_channels, c.channels);
        // AAC is left out because these descriptions carry no decoder configuration; opening is
        // tried for the codecs whose layout the helper sets.
        if (c.codec != mtype::Aac) {
            EXPECT_EQ(avcodec_open2(context.get(), nullptr, nullptr), 0);
        }
    }
}

TEST(AudioCodecHelperTest, G726CodeSizeComesFromTheBitRateOrTheAudioInfo) {
    struct Case {
        uint32_t bitRate;
        uint32_t bitsPerSample;  // 0: no audio info
        int expected;
    };
    // A usable bit rate wins over the audio information, as 40000 with 2 bits gives 5. A bit rate
    // of 0 gives size 0, below the minimum, so 3 bits are taken from the audio information, but 16
    // is no code size and the default of 4 stands. 64000 (8 bits) and 33000 (no whole number) also
    // end at 4.
    const Case cases[] = {
        {16000, 0, 2}, {24000, 0, 3}, {32000, 0, 4}, {40000, 0, 5}, {40000, 2, 5},
        {0, 3, 3},     {0, 16, 4},    {64000, 0, 4}, {33000, 0, 4}, {0, 0, 4},
    };
    for (const Case& c : cases) {
        media::TrackMetadata metadata;
        metadata.bitRate = c.bitRate;
        if (c.bitsPerSample != 0) {
            metadata.info = media::AudioInfo{8000, 1, c.bitsPerSample};
        }
        ContextPtr context = contextFor(AV_CODEC_ID_ADPCM_G726);
        AudioCodecHelper(mtype::G726).configureContext(metadata, context.get());
        EXPECT_EQ(context->bits_per_coded_sample, c.expected)
            << c.bitRate << "/" << c.bitsPerSample;
        EXPECT_EQ(avcodec_open2(context.get(), nullptr, nullptr), 0) << c.bitRate;
    }
}

TEST(AudioCodecHelperTest, ConfigurationBecomesOwnedExtradataAndAChangeAsksForReinit) {
    const Bytes config{0x12, 0x10};
    media::TrackMetadata first;
    // The second blob must be ignored: the checks below expect the two bytes of the first and
    // nothing more.
    first.configuration = {config, {0x99}};
    ContextPtr context = contextFor(AV_CODEC_ID_AAC);
    AudioCodecHelper helper(mtype::Aac);
    // A context without extradata has nothing to compare with, so even a description that brings a
    // configuration does not ask for a reinit.
    EXPECT_FALSE(helper.needsReinit(first, context.get()));

    helper.configureContext(first, context.get());
    ASSERT_EQ(context->extradata_size, 2);
    EXPECT_EQ(Bytes(context->extradata, context->extradata + 2), config);
    ASSERT_EQ(avcodec_open2(context.get(), nullptr, nullptr), 0);

    struct Case {
        std::vector<Bytes> configuration;
        bool reinit;
    };
    // A changed second blob or an absent configuration keeps the decoder. Different bytes of the
    // same length, a longer blob that begins with the old one and a shorter one that is a prefix
    // of it each ask for a reinit, so neither length nor content alone is enough.
    const Case cases[] = {
        {{config}, false},      {{{0x12, 0x10}, {0x55}}, false},    {{}, false},
        {{{0x11, 0x90}}, true}, {{{0x12, 0x10, 0x56, 0xe5}}, true}, {{{0x12}}, true},
    };
    for (const Case& c : cases) {
        media::TrackMetadata next;
        next.configuration = c.configuration;
        EXPECT_EQ(helper.needsReinit(next, context.get()), c.reinit);
    }
}

TEST(TrackMetadataTest, DefaultsAndTheSharedEmptyValue) {
    const media::TrackMetadata metadata;
    EXPECT_EQ(metadata.clockRate, 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(metadata.info));
    EXPECT_FALSE(metadata.hasParameterSets);
    // Two calls must give the same value, which lets callers share it without making their own.
    EXPECT_EQ(media::emptyMetadata(), media::emptyMetadata());
    EXPECT_EQ(media::emptyMetadata()->clockRate, 1u);

    tkx::TrackHeader header;
    // The header carries plain numbers, and the checks below fix their meaning: 2 is audio and 103
    // is AAC. The other fields get values unlike their defaults, so a field missed in the copy
    // would show.
    header.mediaType = 2;
    header.codecType = 103;
    header.clockRate = 16000;
    header.auxiliary64 = 7;
    header.auxiliary32 = 8;
    header.bitRate = 32000;
    header.profile = 2;
    header.configuration = {{0x14, 0x08}};
    const media::TrackMetadata copied(toTrackInfo(header));
    EXPECT_EQ(copied.mediaType, mtype::Audio);
    EXPECT_EQ(copied.codec, mtype::Aac);
    EXPECT_EQ(copied.clockRate, 16000u);
    EXPECT_EQ(copied.auxiliary64, 7u);
    EXPECT_EQ(copied.auxiliary32, 8u);
    EXPECT_EQ(copied.bitRate, 32000u);
    EXPECT_EQ(copied.profile, 2u);
    EXPECT_EQ(copied.configuration, header.configuration);
    // The header has no audio or video details to pass on, so the copied description is left with
    // none.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(copied.info));
}

TEST_F(SamplesTest, PacketBufferDropsAPictureThatNeverEnds) {
    quorvel::testing::LogCapture log("ffmpegdec");
    PacketBuffer packet;
    const uint8_t prefix[] = {0, 0, 0, 1};
    const Bytes slice(4000, 0x41);
    const MediaSamplePtr sample = sampleOf(slice);
    // One appended sample takes 4 + 4000 = 4004 bytes. Rounding down gives the number that fits
    // under the limit, so the append after the loop is the first to exceed it.
    const std::size_t perSample = sizeof(prefix) + slice.size();
    const std::size_t fits = PacketBuffer::kMaxPacketBytes / perSample;

    for (std::size_t i = 0; i < fits; ++i) {
        // The same sample is appended over and over, which works because its bytes are copied and
        // the sample is not used up.
        ASSERT_TRUE(packet.appendSample(prefix, sizeof(prefix), *sample->data.get()));
    }
    EXPECT_EQ(packet.size(), fits * perSample);
    EXPECT_EQ(packet.data()[packet.size() - 1], 0x41);
    // The append that would pass the limit fails and empties the buffer as well, so no part of the
    // oversized picture remains. One log line is expected for the whole drop.
    EXPECT_FALSE(packet.appendSample(prefix, sizeof(prefix), *sample->data.get()));
    EXPECT_EQ(packet.size(), 0u);
    EXPECT_EQ(log.lines().size(), 1u);

    // The next picture starts afresh, with its padding zeroed.
    ASSERT_TRUE(packet.appendSample(prefix, sizeof(prefix), *sample->data.get()));
    EXPECT_EQ(packet.size(), perSample);
    EXPECT_EQ(Bytes(packet.data(), packet.data() + 5), (Bytes{0, 0, 0, 1, 0x41}));
    // FFmpeg may read past the end of a packet, so the bytes behind it must be zero. The long run
    // of 0x41 before the drop would show here if old contents were left in place.
    for (std::size_t i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) {
        ASSERT_EQ(packet.data()[perSample + i], 0) << i;
    }
}

}  // namespace
}  // namespace quorvel::ffmpeg
