/*
 * Moves H.264 between bare NAL units, as samples and the track configuration hold them, and the
 * byte stream FFmpeg takes, where a start code leads each unit. Start codes are added by
 * writeParameterSets and the packet prefix, and the leading ones are taken off again by makeSample
 * and makeMetadata. The type in a unit's first byte decides what is skipped, copied or kept. The
 * crop is picked up while the parameter sets are written.
 */
#include "decode/codecs/h264_codec_helper.h"

#include <array>
#include <cstring>

#include "decode/frames/copy_to_vector.h"
#include "decode/h264/sequence_parameter_set.h"
#include "decode/h264/sps_parser.h"

namespace quorvel::ffmpeg {

namespace {

constexpr std::array<uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr uint32_t kVideoClockRate = 90000;

constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;
constexpr uint8_t kNalEndOfSequence = 10;
constexpr uint8_t kNalEndOfStream = 11;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kNalSliceExtension = 20;

// Each crop offset of the sequence parameter set counts two pixels.
constexpr uint64_t kCropUnit = 2;

// The low five bits of the header hold the type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, a
// sequence parameter set.
uint8_t nalType(uint8_t header) {
    return header & kNalTypeMask;
}

bool carriesNoPicture(uint8_t type) {
    return type == 0 || type == kNalSei || type == kNalDelimiter || type == kNalEndOfSequence ||
           type == kNalEndOfStream || type == kNalFiller;
}

bool isSlice(uint8_t type) {
    return type == kNalSlice || type == kNalIdrSlice || type == kNalSliceExtension;
}

}  // namespace

std::size_t H264CodecHelper::writeParameterSets(const media::TrackMetadata& metadata,
                                                AVCodecContext*, std::vector<uint8_t>& packet) {
    const std::size_t before = packet.size();
    for (const std::vector<uint8_t>& blob : metadata.configuration) {
        if (!blob.empty() && nalType(blob[0]) == kNalSps) {
            takeCrop(blob);
        }
        packet.insert(packet.end(), kStartCode.begin(), kStartCode.end());
        packet.insert(packet.end(), blob.begin(), blob.end());
    }
    return packet.size() - before;
}

void H264CodecHelper::takeCrop(const std::vector<uint8_t>& sequenceParameterSet) {
    // A set that fails after its cropping still tells the crop; the reader keeps
    // what it read.
    SequenceParameterSet sps;
    SpsError error;
    parseSpsNalUnit(sequenceParameterSet.data(), sequenceParameterSet.size(), sps, error);
    // The offsets count only under this flag. A picture coded 1088 rows high with a bottom offset
    // of 4 loses 2 * 4 = 8 rows and shows 1080.
    if (sps.frameCroppingFlag) {
        setCrop({kCropUnit * sps.frameCropLeftOffset, kCropUnit * sps.frameCropTopOffset,
                 kCropUnit * sps.frameCropRightOffset, kCropUnit * sps.frameCropBottomOffset});
    }
}

bool H264CodecHelper::shouldSkip(const MediaSample& sample) {
    const BufferChain* payload = sample.data.get();
    if (payload == nullptr || payload->size() == 0) {
        return true;
    }
    BufferHeader* partition = payload->first();
    // The size check above means some partition holds bytes, so the walk stops there and needs no
    // null test.
    while (partition->size == 0) {
        partition = partition->next;
    }
    // Only the first unit's header is looked at. Parameter sets are not skipped, since the decoder
    // needs them.
    return carriesNoPicture(nalType(partition->data()[0]));
}

MediaSamplePtr H264CodecHelper::makeSample(const AVPacket* packet, SamplePool& pool) {
    const uint8_t* data = packet->data;
    const std::size_t size = static_cast<std::size_t>(packet->size);
    // The three-byte pattern also matches the tail of a four-byte start code. Everything ahead of
    // the first slice is dropped, and later units stay with their start codes. In 00 00 01 06 05
    // 00 00 01 65 88 the match is at 5, so the two bytes 65 88 are copied. The bound keeps the
    // header byte at + 3 inside the packet.
    for (std::size_t at = 0; at + 3 < size; ++at) {
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1 &&
            isSlice(nalType(data[at + 3]))) {
            return copyPacketToSample(data + at + 3, size - at - 3, pool);
        }
    }
    return nullptr;
}

std::shared_ptr<const media::TrackMetadata> H264CodecHelper::makeMetadata(
    const AVCodecContext* context) {
    auto metadata = std::make_shared<media::TrackMetadata>();
    metadata->mediaType = mtype::Video;
    metadata->codec = mtype::H264;
    metadata->clockRate = kVideoClockRate;
    metadata->bitRate = static_cast<uint32_t>(context->bit_rate);
    metadata->profile = static_cast<uint32_t>(context->profile);
    // Without extradata the description carries just the types, rates and profile set above.
    if (context->extradata == nullptr || context->extradata_size <= 0) {
        return metadata;
    }
    const uint8_t* const begin = context->extradata;
    const uint8_t* const end = begin + context->extradata_size;
    // Returns the end when no start code is left, so the last unit runs to the end of the
    // extradata.
    auto nextStartCode = [end](const uint8_t* from) {
        for (const uint8_t* at = from; at + kStartCode.size() <= end; ++at) {
            if (std::memcmp(at, kStartCode.data(), kStartCode.size()) == 0) {
                return at;
            }
        }
        return end;
    };
    for (const uint8_t* piece = nextStartCode(begin); piece < end;) {
        const uint8_t* const first = piece + kStartCode.size();
        const uint8_t* const next = nextStartCode(first);
        // The first test keeps an empty unit, or a start code at the very end, from being read.
        // Units are stored without start codes because writeParameterSets adds them: 00 00 00 01
        // 67 42 00 00 00 01 68 CE yields 67 42 and 68 CE.
        if (first < next && (nalType(*first) == kNalSps || nalType(*first) == kNalPps)) {
            metadata->configuration.emplace_back(first, next);
        }
        piece = next;
    }
    metadata->info = media::VideoInfo{static_cast<uint32_t>(context->width),
                                      static_cast<uint32_t>(context->height)};
    metadata->hasParameterSets = true;
    return metadata;
}

const uint8_t* H264CodecHelper::packetPrefix() const {
    return kStartCode.data();
}

std::size_t H264CodecHelper::packetPrefixSize() const {
    return kStartCode.size();
}

}  // namespace quorvel::ffmpeg
