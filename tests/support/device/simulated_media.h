#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

// Which tracks of a SimulatedMedia go out, under which ids, from which time.
struct MediaLayout {
    bool video = true;
    bool audio = true;
    uint16_t videoTrackId = 1;
    uint16_t audioTrackId = 2;
    // Time of the first picture and the first audio sample, microseconds since 1970.
    int64_t startTime = 1'700'000'000'000'000;
};

// Media a simulated device streams, as a camera would: H.264 from an Annex B file
// cut into NAL units, one NAL unit a sample, every parameter set in band where
// the file has it and the first ones also in the track description, announced at
// the size of its first sequence parameter set and played at the picture rate
// that set gives; or Motion-JPEG, one picture a sample. Audio is G.711 mu-law or
// 16-bit linear PCM, mono, in 20 ms samples. Both tracks advance at their own
// clock from the same start time. Pictures go out in decode order, each with the
// time it is shown at, so a file with B-frames sends some pictures before
// earlier ones.
class SimulatedMedia {
public:
    static constexpr uint32_t kVideoClockRate = 90000;
    // The rate of a file whose sequence parameter set tells none.
    static constexpr uint32_t kDefaultPicturesPerSecond = 25;
    // G.711's rate.
    static constexpr uint32_t kAudioRate = 8000;
    static constexpr uint32_t kAudioSampleMs = 20;
    static constexpr uint32_t kMaxPcmRate = 48000;
    // Reference clips are short; anything larger is not one.
    static constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

    // Pictures per second as a fraction, in lowest terms.
    struct PictureRate {
        uint32_t numerator = kDefaultPicturesPerSecond;
        uint32_t denominator = 1;

        bool operator==(const PictureRate&) const = default;
    };

    // Throws std::runtime_error when the file cannot be read, holds no sequence
    // parameter set, picture parameter set or picture, or a parameter set it
    // cannot read.
    void loadH264(const std::string& path);
    // Motion-JPEG as the JPEG pictures of the file one after another, shown at
    // `rate` (a JPEG picture carries none). Throws std::runtime_error when the
    // file cannot be read or holds no picture whose size it can read.
    void loadMjpeg(const std::string& path, PictureRate rate);
    void loadMulaw(const std::string& path);
    // Little-endian 16-bit mono samples at `rate` Hz, up to kMaxPcmRate.
    void loadPcm16(const std::string& path, uint32_t rate);

    bool hasVideo() const { return !pictures_.empty(); }
    bool hasAudio() const { return !audio_.empty(); }
    size_t pictureCount() const { return pictures_.size(); }
    // The NAL units of one picture of the file, in order, the parameter sets
    // before it included, and whether it is an IDR picture; `index` below
    // pictureCount().
    const std::vector<Bytes>& pictureUnits(size_t index) const { return pictures_.at(index).units; }
    bool pictureIsKey(size_t index) const { return pictures_.at(index).idr; }
    // How many picture periods after its place in decode order the picture is
    // shown; negative for a B-frame sent after the picture it precedes.
    int64_t pictureDisplayShift(size_t index) const { return pictures_.at(index).displayShift; }
    // The audio in kAudioSampleMs pieces.
    size_t audioChunkCount() const { return audio_.size(); }
    const Bytes& audioChunk(size_t index) const { return audio_.at(index); }
    // The first sequence and picture parameter set, without start codes.
    const Bytes& sequenceParameterSet() const { return sps_; }
    const Bytes& pictureParameterSet() const { return pps_; }
    // The first sequence parameter set's picture size and rate.
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    PictureRate pictureRate() const { return rate_; }
    // Microseconds from the first picture to the `index`-th at the picture rate.
    int64_t pictureOffset(int64_t index) const;
    int64_t picturePeriod() const { return pictureOffset(1); }

    uint32_t audioRate() const { return audioRate_; }

    Track videoTrack(uint16_t trackId) const;
    VideoInfo videoInfo(uint16_t trackId) const;
    Track audioTrack(uint16_t trackId) const;
    AudioInfo audioInfo(uint16_t trackId) const;
    // Every sample of the chosen tracks in the order a device sends them: by the
    // time of their place in decode order, video first at equal times.
    std::vector<Sample> samples(const MediaLayout& layout) const;

private:
    struct Picture {
        std::vector<Bytes> units;
        bool idr = false;
        int64_t displayShift = 0;
    };

    // Sets each picture's displayShift from its picture order count, read with
    // the sequence parameter set in force at it (`activeSets`, one a picture).
    void placeInDisplayOrder(const std::vector<const Bytes*>& activeSets);
    // Size and rate from the first sequence parameter set.
    void describe();
    // The file in kAudioSampleMs pieces of `bytesPerSecond`.
    void loadAudio(const std::string& path, uint32_t bytesPerSecond);

    std::vector<Picture> pictures_;
    Bytes sps_;
    Bytes pps_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    PictureRate rate_;
    uint8_t videoCodec_ = kH264;
    std::vector<Bytes> audio_;
    uint8_t audioCodec_ = kG711;
    uint32_t audioRate_ = kAudioRate;
};

}  // namespace quorvel::testing::device
