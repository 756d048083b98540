/*
 * Translates between a track's media and codec types and FFmpeg decoder ids. Both directions
 * search one table, so a row added there works forward and back. A-law stands outside the table
 * because its type pair is the same as that of mu-law.
 */
#include "decode/codecs/codec_ids.h"

#include <array>

namespace quorvel::ffmpeg {

namespace {

struct CodecMapping {
    mtype::MediaType type;
    mtype::CodecType codec;
    AVCodecID id;
};

constexpr std::array<CodecMapping, 7> kCodecs{{
    {mtype::Video, mtype::Mjpeg, AV_CODEC_ID_MJPEG},
    {mtype::Video, mtype::Mpeg4, AV_CODEC_ID_MPEG4},
    {mtype::Video, mtype::H264, AV_CODEC_ID_H264},
    {mtype::Audio, mtype::G711, AV_CODEC_ID_PCM_MULAW},
    {mtype::Audio, mtype::G726, AV_CODEC_ID_ADPCM_G726},
    {mtype::Audio, mtype::Aac, AV_CODEC_ID_AAC},
    {mtype::Audio, mtype::LinearPcm16, AV_CODEC_ID_PCM_S16LE},
}};

}  // namespace

AVCodecID toAvCodecId(mtype::MediaType type, mtype::CodecType codec) {
    for (const CodecMapping& mapping : kCodecs) {
        if (mapping.type == type && mapping.codec == codec) {
            return mapping.id;
        }
    }
    return AV_CODEC_ID_NONE;
}

AVCodecID toAvCodecId(const TrackInfo& track) {
    // Must come before the table lookup, which sees no profile and would answer mu-law for every
    // G.711 track.
    if (track.mediaType == mtype::Audio && track.codec == mtype::G711 &&
        track.profile == kG711ALawProfile) {
        return AV_CODEC_ID_PCM_ALAW;
    }
    return toAvCodecId(track.mediaType, track.codec);
}

std::pair<mtype::MediaType, mtype::CodecType> fromAvCodecId(AVCodecID id) {
    for (const CodecMapping& mapping : kCodecs) {
        if (mapping.id == id) {
            return {mapping.type, mapping.codec};
        }
    }
    // AV_CODEC_ID_PCM_ALAW has no row, so it ends here too.
    return {mtype::Unknown, static_cast<mtype::CodecType>(0)};
}

}  // namespace quorvel::ffmpeg
