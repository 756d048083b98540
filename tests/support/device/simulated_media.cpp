/*
 * Loads H.264, Motion-JPEG and raw audio files into memory and lays them out as timed samples.
 * Each load reads a whole file, splits it into pictures or audio pieces of fixed length, and sets
 * the codec and rate that the track and info methods report. For H.264 it also works out how far
 * each picture moves between decode and display order. samples() turns those shifts and the
 * picture rate into times and interleaves the two tracks, so the loads have to come first. Video
 * and audio are held apart: loading one leaves the other as it was.
 */
#include "tests/support/device/simulated_media.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "decode/h264/sequence_parameter_set.h"
#include "decode/h264/sps_parser.h"
#include "tests/support/device/picture_order.h"

namespace quorvel::testing::device {

namespace {

constexpr int kSliceType = 1;
constexpr int kIdrSliceType = 5;
constexpr int kSeiType = 6;
constexpr int kSpsType = 7;
constexpr int kPpsType = 8;
constexpr int kDelimiterType = 9;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
// Bounds on the picture rates a file may give, in lowest terms.
constexpr uint64_t kMaxRateTerm = 1'000'000;
constexpr uint64_t kMaxPicturesPerSecond = 1000;

Bytes readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read media file " + path);
    }
    Bytes bytes;
    char chunk[65536];
    // The last, short chunk makes read() fail, but gcount() still gives its length, so the second
    // condition keeps it. The size is tested after each chunk, so an oversized file is given up
    // within one chunk of the limit.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > SimulatedMedia::kMaxFileBytes) {
            throw std::runtime_error("media file " + path + " is too large");
        }
    }
    return bytes;
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<Bytes> splitNalUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    // Stays npos until the first start code; bytes before that are skipped.
    size_t unitStart = std::string::npos;
    size_t i = 0;
    auto finish = [&](size_t end) {
        // A unit does not end in a zero byte, so zeros here are padding or the front of a longer
        // start code: with 00 00 00 01 the scan matches the last three bytes and leaves one zero
        // behind.
        while (end > unitStart && stream[end - 1] == 0) {
            --end;
        }
        // Empty units are dropped, which lets unitType() read the first byte without a check.
        if (end > unitStart) {
            units.emplace_back(stream.begin() + static_cast<long>(unitStart),
                               stream.begin() + static_cast<long>(end));
        }
    };
    while (i + 2 < stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (unitStart != std::string::npos) {
                finish(i);
            }
            i += 3;
            unitStart = i;
        } else {
            ++i;
        }
    }
    if (unitStart != std::string::npos) {
        finish(stream.size());
    }
    return units;
}

int unitType(const Bytes& unit) {
    // The low five bits of the header byte are the type: 0x67 gives 7, a sequence parameter set.
    return unit[0] & 0x1F;
}

bool isSlice(int type) {
    return type >= kSliceType && type <= kIdrSliceType;
}

// A slice whose first macroblock is 0 (its ue(v) is the single bit 1) starts a picture.
bool startsPicture(const Bytes& unit) {
    return unit.size() > 1 && (unit[1] & 0x80) != 0;
}

// Units that open a new access unit when they follow a picture's slices.
bool opensAccessUnit(int type) {
    return type == kSeiType || type == kSpsType || type == kPpsType || type == kDelimiterType ||
           (type >= 14 && type <= 18);
}

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;

// The JPEG pictures of a Motion-JPEG stream, each from its start-of-image marker
// to its end-of-image marker. Entropy-coded data stuffs a zero after every 0xFF,
// so the end marker is found where it stands.
std::vector<Bytes> splitJpegPictures(const Bytes& stream) {
    std::vector<Bytes> pictures;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 1 < stream.size(); ++i) {
        if (stream[i] != kMarker) {
            continue;
        }
        // A start marker inside an open picture and an end marker outside one are passed over. A
        // picture that the file cuts off before its end marker is dropped.
        if (stream[i + 1] == kStartOfImage && start == std::string::npos) {
            start = i;
        } else if (stream[i + 1] == kEndOfImage && start != std::string::npos) {
            pictures.emplace_back(stream.begin() + static_cast<long>(start),
                                  stream.begin() + static_cast<long>(i + 2));
            start = std::string::npos;
        }
    }
    return pictures;
}

// Width and height from the picture's start-of-frame segment (any of SOF0 to
// SOF15 but DHT, JPG and DAC).
std::optional<std::pair<uint32_t, uint32_t>> jpegSize(const Bytes& picture) {
    // Starts behind the two-byte start-of-image marker and steps from segment to segment. A
    // segment's length counts its own two bytes but not the marker, so a length of 16 moves on by
    // 18.
    size_t at = 2;
    while (at + 4 <= picture.size() && picture[at] == kMarker) {
        const uint8_t marker = picture[at + 1];
        const size_t length = size_t{picture[at + 2]} << 8 | picture[at + 3];
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // Marker, length and a precision byte take five bytes, then come height and width, high
        // byte first: 04 38 07 80 is a height of 1080 and a width of 1920.
        if (startOfFrame && at + 9 <= picture.size()) {
            const uint32_t height = uint32_t{picture[at + 5]} << 8 | picture[at + 6];
            const uint32_t width = uint32_t{picture[at + 7]} << 8 | picture[at + 8];
            if (width == 0 || height == 0) {
                return std::nullopt;
            }
            return std::make_pair(width, height);
        }
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

// Gathers units in `current` until, after a slice, a unit arrives that opens an access unit or
// starts a picture. Parameter sets, SEI units and delimiters therefore go with the picture they
// precede. The earlier pictures are cleared first, so a load that throws does not bring them back.
void SimulatedMedia::loadH264(const std::string& path) {
    pictures_.clear();
    sps_.clear();
    pps_.clear();
    // Every sequence parameter set of the file, and for each picture the one
    // received last before it.
    std::vector<Bytes> sequenceSets;
    std::vector<size_t> activeSet;
    Picture current;
    bool currentHasSlice = false;
    auto closePicture = [&] {
        if (currentHasSlice) {
            pictures_.push_back(std::move(current));
            // The unit that closes a picture is not stored yet, so a parameter set leading the
            // next picture is not counted here. The index cannot go below zero, because a slice
            // before any set throws in the loop below.
            activeSet.push_back(sequenceSets.size() - 1);
        }
        current = Picture{};
        currentHasSlice = false;
    };
    for (Bytes& unit : splitNalUnits(readFile(path))) {
        const int type = unitType(unit);
        if ((opensAccessUnit(type) || (isSlice(type) && startsPicture(unit))) && currentHasSlice) {
            closePicture();
        }
        if (type == kSpsType || type == kPpsType) {
            // The first set of each kind serves the track description. It is copied, since the
            // unit itself also stays in its picture.
            Bytes& first = type == kSpsType ? sps_ : pps_;
            if (first.empty()) {
                first = unit;
            }
            if (type == kSpsType) {
                sequenceSets.push_back(unit);
            }
        }
        if (isSlice(type) && sequenceSets.empty()) {
            throw std::runtime_error("H.264 picture before any sequence parameter set in " + path);
        }
        currentHasSlice = currentHasSlice || isSlice(type);
        current.idr = current.idr || type == kIdrSliceType;
        current.units.push_back(std::move(unit));
    }
    // The last picture has no unit after it to close it. Units left over without a slice are
    // dropped here.
    closePicture();
    if (sps_.empty() || pps_.empty() || pictures_.empty()) {
        throw std::runtime_error("no H.264 parameter sets or pictures in " + path);
    }
    if (sps_.size() > kMaxBlobLength || pps_.size() > kMaxBlobLength) {
        throw std::runtime_error("H.264 parameter set too long for a track description in " + path);
    }
    // Pointers are taken only now that `sequenceSets` has stopped growing, as a reallocation would
    // leave them dangling.
    std::vector<const Bytes*> activeSets;
    for (const size_t set : activeSet) {
        activeSets.push_back(&sequenceSets[set]);
    }
    placeInDisplayOrder(activeSets);
    describe();
    videoCodec_ = kH264;
}

// Takes the size and rate from the file's first sequence parameter set. Without usable timing in
// it, the rate stays at PictureRate's default.
void SimulatedMedia::describe() {
    SequenceParameterSet sps;
    SpsError error;
    if (!parseSpsNalUnit(sps_.data(), sps_.size(), sps, error)) {
        throw std::runtime_error("unreadable H.264 sequence parameter set: " + error.describe());
    }
    const PictureSize size = spsPictureSize(sps);
    if (size.width <= 0 || size.height <= 0) {
        throw std::runtime_error("H.264 sequence parameter set without a picture size");
    }
    width_ = static_cast<uint32_t>(size.width);
    height_ = static_cast<uint32_t>(size.height);
    rate_ = PictureRate{};
    const VuiParameters& vui = sps.vui;
    if (!sps.vuiParametersPresentFlag || !vui.timingInfoPresentFlag || vui.numUnitsInTick == 0 ||
        vui.timeScale == 0) {
        return;
    }
    // A tick is one field: a picture lasts two.
    const uint64_t numerator = vui.timeScale;
    // Doubled in 64 bits, as the product may not fit 32. A time scale of 50 with 1 unit gives
    // 50/2, reduced to 25/1; 60000 with 1001 gives 60000/2002, reduced to 30000/1001.
    const uint64_t denominator = 2 * uint64_t{vui.numUnitsInTick};
    const uint64_t common = std::gcd(numerator, denominator);
    if (numerator / common > kMaxRateTerm || denominator / common > kMaxRateTerm ||
        numerator > kMaxPicturesPerSecond * denominator) {
        throw std::runtime_error("H.264 picture rate " + std::to_string(numerator) + "/" +
                                 std::to_string(denominator) + " is not supported");
    }
    rate_ = PictureRate{static_cast<uint32_t>(numerator / common),
                        static_cast<uint32_t>(denominator / common)};
}

int64_t SimulatedMedia::pictureOffset(int64_t index) const {
    // In two steps, so that no product leaves 64 bits for any rate describe() takes.
    const int64_t numerator = rate_.numerator;
    // The time that `numerator` pictures take, a whole number of microseconds. At 30000/1001 it is
    // 1001000000, so picture 30001 is at 1001000000 + 33366 = 1001033366. Each offset comes from
    // the index itself, so the rounding down does not add up over a long stream.
    const int64_t perWhole = kMicrosecondsPerSecond * rate_.denominator;
    return index / numerator * perWhole + index % numerator * perWhole / numerator;
}

void SimulatedMedia::placeInDisplayOrder(const std::vector<const Bytes*>& activeSets) {
    // Pictures under one sequence parameter set are ordered together; a new set
    // takes effect at an IDR picture, where display order starts afresh anyway.
    size_t runStart = 0;
    while (runStart < pictures_.size()) {
        size_t runEnd = runStart + 1;
        // Compared by content, so a file that repeats the same set before each IDR picture still
        // forms one run.
        while (runEnd < pictures_.size() && *activeSets[runEnd] == *activeSets[runStart]) {
            ++runEnd;
        }
        std::vector<const Bytes*> firstSlices;
        for (size_t i = runStart; i < runEnd; ++i) {
            const auto& units = pictures_[i].units;
            // The search finds a slice in every picture, because closePicture() keeps none without
            // one; the result can be dereferenced unchecked.
            firstSlices.push_back(&*std::find_if(units.begin(), units.end(), [](const Bytes& unit) {
                return isSlice(unitType(unit));
            }));
        }
        const std::vector<size_t> positions = displayPositions(*activeSets[runStart], firstSlices);
        for (size_t i = runStart; i < runEnd; ++i) {
            // Display position less decode position, both within the run. Pictures decoded as I P
            // B with display positions 0, 2, 1 get shifts 0, 1, -1.
            pictures_[i].displayShift =
                static_cast<int64_t>(positions[i - runStart]) - static_cast<int64_t>(i - runStart);
        }
        runStart = runEnd;
    }
}

void SimulatedMedia::loadMjpeg(const std::string& path, PictureRate rate) {
    // The caller supplies the rate. It is checked before anything is cleared, so a bad one leaves
    // the earlier pictures in place.
    if (rate.numerator == 0 || rate.denominator == 0 || rate.numerator > kMaxRateTerm ||
        rate.denominator > kMaxRateTerm) {
        throw std::runtime_error("no Motion-JPEG picture rate " + std::to_string(rate.numerator) +
                                 "/" + std::to_string(rate.denominator));
    }
    pictures_.clear();
    sps_.clear();
    pps_.clear();
    for (Bytes& picture : splitJpegPictures(readFile(path))) {
        // Each JPEG picture decodes on its own, so each counts as a key picture, with a single
        // unit and no display shift.
        pictures_.push_back(Picture{{std::move(picture)}, true, 0});
    }
    if (pictures_.empty()) {
        throw std::runtime_error("no JPEG pictures in " + path);
    }
    // The first picture's size is reported for the whole stream; later pictures are not compared
    // with it.
    const auto size = jpegSize(pictures_.front().units.front());
    if (!size) {
        throw std::runtime_error("no JPEG picture size in " + path);
    }
    width_ = size->first;
    height_ = size->second;
    const uint32_t common = std::gcd(rate.numerator, rate.denominator);
    rate_ = PictureRate{rate.numerator / common, rate.denominator / common};
    videoCodec_ = kMjpeg;
}

void SimulatedMedia::loadMulaw(const std::string& path) {
    loadAudio(path, kAudioRate);
    audioCodec_ = kG711;
    audioRate_ = kAudioRate;
}

void SimulatedMedia::loadPcm16(const std::string& path, uint32_t rate) {
    if (rate == 0 || rate > kMaxPcmRate) {
        throw std::runtime_error("no 16-bit PCM at " + std::to_string(rate) + " Hz");
    }
    // One channel of two-byte values: 16000 Hz is 32000 bytes a second.
    loadAudio(path, 2 * rate);
    audioCodec_ = kLinearPcm16;
    audioRate_ = rate;
}

void SimulatedMedia::loadAudio(const std::string& path, uint32_t bytesPerSecond) {
    const Bytes bytes = readFile(path);
    const size_t perSample = bytesPerSecond * kAudioSampleMs / 1000;
    audio_.clear();
    // The last piece takes the bytes that remain and may be shorter than the others.
    for (size_t offset = 0; offset < bytes.size(); offset += perSample) {
        const size_t end = std::min(bytes.size(), offset + perSample);
        audio_.emplace_back(bytes.begin() + static_cast<long>(offset),
                            bytes.begin() + static_cast<long>(end));
    }
    if (audio_.empty()) {
        throw std::runtime_error("no audio in " + path);
    }
}

Track SimulatedMedia::videoTrack(uint16_t trackId) const {
    Track track;
    track.trackId = trackId;
    track.mediaType = kVideo;
    track.codecType = videoCodec_;
    track.clockRate = kVideoClockRate;
    // Motion-JPEG has no parameter sets, so its track keeps the default profile and blobs.
    if (videoCodec_ == kH264) {
        // profile_idc, the byte after the unit's header.
        track.profile = sps_.size() > 1 ? sps_[1] : 0;
        track.blobs = {sps_, pps_};
    }
    return track;
}

VideoInfo SimulatedMedia::videoInfo(uint16_t trackId) const {
    return VideoInfo{trackId, width_, height_};
}

Track SimulatedMedia::audioTrack(uint16_t trackId) const {
    Track track;
    track.trackId = trackId;
    track.mediaType = kAudio;
    track.codecType = audioCodec_;
    track.clockRate = audioRate_;
    // At 8000 Hz, G.711 gives 64000 bits a second and 16-bit PCM 128000.
    track.bitRate = audioRate_ * (audioCodec_ == kG711 ? 8 : 16);
    return track;
}

AudioInfo SimulatedMedia::audioInfo(uint16_t trackId) const {
    // Decoded G.711 is 16-bit linear.
    return AudioInfo{trackId, 1, 16, audioRate_};
}

// Builds each track by itself, then merges them by sending time. Pictures stay in decode order but
// carry their display time, so the times of successive video samples can go back.
std::vector<Sample> SimulatedMedia::samples(const MediaLayout& layout) const {
    // Samples with the time of their place in decode order, by which they go out.
    std::vector<std::pair<int64_t, Sample>> video;
    if (layout.video) {
        for (size_t i = 0; i < pictures_.size(); ++i) {
            const Picture& picture = pictures_[i];
            // At 25 pictures a second from time 0, I P B with shifts 0, 1, -1 is shown at 0, 80000
            // and 40000 microseconds but sent at 0, 40000 and 80000.
            const auto shown = static_cast<int64_t>(i) + picture.displayShift;
            for (size_t u = 0; u < picture.units.size(); ++u) {
                Sample sample;
                sample.trackId = layout.videoTrackId;
                sample.clean = picture.idr;
                // Each unit becomes a sample of its own. Those of one picture share its times, and
                // the last one alone marks the end.
                sample.frameEnd = u + 1 == picture.units.size();
                // Counts from the start of the media, not from `startTime`, and wraps around at 32
                // bits.
                sample.mediaTimestamp = static_cast<uint32_t>(
                    pictureOffset(shown) * kVideoClockRate / kMicrosecondsPerSecond);
                sample.time = layout.startTime + pictureOffset(shown);
                sample.payload = picture.units[u];
                video.emplace_back(layout.startTime + pictureOffset(static_cast<int64_t>(i)),
                                   std::move(sample));
            }
        }
    }
    std::vector<Sample> audio;
    if (layout.audio) {
        for (size_t i = 0; i < audio_.size(); ++i) {
            Sample sample;
            sample.trackId = layout.audioTrackId;
            sample.clean = true;
            // Multiplied out before the division, so that rounding does not build up from piece to
            // piece.
            sample.mediaTimestamp = static_cast<uint32_t>(i * audioRate_ * kAudioSampleMs / 1000);
            sample.time = layout.startTime + static_cast<int64_t>(i * kAudioSampleMs) * 1000;
            sample.payload = audio_[i];
            audio.push_back(std::move(sample));
        }
    }
    std::vector<Sample> merged;
    merged.reserve(video.size() + audio.size());
    auto picture = video.begin();
    for (Sample& piece : audio) {
        // At equal times the picture goes before the audio. All units of a picture have the same
        // sending time, so no audio piece lands between them.
        for (; picture != video.end() && picture->first <= piece.time; ++picture) {
            merged.push_back(std::move(picture->second));
        }
        merged.push_back(std::move(piece));
    }
    // Sends on the pictures due after the last audio piece, or all of them when there is no audio.
    for (; picture != video.end(); ++picture) {
        merged.push_back(std::move(picture->second));
    }
    return merged;
}

}  // namespace quorvel::testing::device
