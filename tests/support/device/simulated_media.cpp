#include "tests/support/device/simulated_media.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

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

Bytes readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read media file " + path);
    }
    Bytes bytes;
    char chunk[65536];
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
    size_t unitStart = std::string::npos;
    size_t i = 0;
    auto finish = [&](size_t end) {
        while (end > unitStart && stream[end - 1] == 0) {
            --end;
        }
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

}  // namespace

void SimulatedMedia::loadH264(const std::string& path, uint32_t width, uint32_t height) {
    pictures_.clear();
    sps_.clear();
    pps_.clear();
    Picture current;
    bool currentHasSlice = false;
    auto closePicture = [&] {
        if (currentHasSlice) {
            pictures_.push_back(std::move(current));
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
            Bytes& set = type == kSpsType ? sps_ : pps_;
            if (set.empty()) {
                set = std::move(unit);
            }
            continue;
        }
        currentHasSlice = currentHasSlice || isSlice(type);
        current.idr = current.idr || type == kIdrSliceType;
        current.units.push_back(std::move(unit));
    }
    closePicture();
    if (sps_.empty() || pps_.empty() || pictures_.empty()) {
        throw std::runtime_error("no H.264 parameter sets or pictures in " + path);
    }
    placeInDisplayOrder();
    if (sps_.size() > kMaxBlobLength || pps_.size() > kMaxBlobLength) {
        throw std::runtime_error("H.264 parameter set too long for a track description in " + path);
    }
    width_ = width;
    height_ = height;
}

void SimulatedMedia::placeInDisplayOrder() {
    std::vector<const Bytes*> firstSlices;
    for (const Picture& picture : pictures_) {
        const auto slice = std::find_if(picture.units.begin(), picture.units.end(),
                                        [](const Bytes& unit) { return isSlice(unitType(unit)); });
        firstSlices.push_back(&*slice);
    }
    const std::vector<size_t> positions = displayPositions(sps_, firstSlices);
    for (size_t i = 0; i < pictures_.size(); ++i) {
        pictures_[i].displayShift = static_cast<int64_t>(positions[i]) - static_cast<int64_t>(i);
    }
}

void SimulatedMedia::loadMulaw(const std::string& path) {
    const Bytes bytes = readFile(path);
    const size_t perSample = kAudioRate * kAudioSampleMs / 1000;
    audio_.clear();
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
    track.codecType = kH264;
    track.clockRate = kVideoClockRate;
    // profile_idc, the byte after the unit's header.
    track.profile = sps_.size() > 1 ? sps_[1] : 0;
    track.blobs = {sps_, pps_};
    return track;
}

VideoInfo SimulatedMedia::videoInfo(uint16_t trackId) const {
    return VideoInfo{trackId, width_, height_};
}

Track SimulatedMedia::audioTrack(uint16_t trackId) const {
    Track track;
    track.trackId = trackId;
    track.mediaType = kAudio;
    track.codecType = kG711;
    track.clockRate = kAudioRate;
    track.bitRate = kAudioRate * 8;
    return track;
}

AudioInfo SimulatedMedia::audioInfo(uint16_t trackId) const {
    // Decoded G.711 is 16-bit linear.
    return AudioInfo{trackId, 1, 16, kAudioRate};
}

std::vector<Sample> SimulatedMedia::samples(const MediaLayout& layout) const {
    // Samples with the time of their place in decode order, by which they go out.
    std::vector<std::pair<int64_t, Sample>> video;
    if (layout.video) {
        for (size_t i = 0; i < pictures_.size(); ++i) {
            const Picture& picture = pictures_[i];
            const auto shown = static_cast<int64_t>(i) + picture.displayShift;
            for (size_t u = 0; u < picture.units.size(); ++u) {
                Sample sample;
                sample.trackId = layout.videoTrackId;
                sample.clean = picture.idr;
                sample.frameEnd = u + 1 == picture.units.size();
                sample.mediaTimestamp =
                    static_cast<uint32_t>(shown * kVideoClockRate / kPicturesPerSecond);
                sample.time =
                    layout.startTime + shown * kMicrosecondsPerSecond / kPicturesPerSecond;
                sample.payload = picture.units[u];
                video.emplace_back(layout.startTime + static_cast<int64_t>(i) *
                                                          kMicrosecondsPerSecond /
                                                          kPicturesPerSecond,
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
            sample.mediaTimestamp = static_cast<uint32_t>(i * kAudioRate * kAudioSampleMs / 1000);
            sample.time = layout.startTime + static_cast<int64_t>(i * kAudioSampleMs) * 1000;
            sample.payload = audio_[i];
            audio.push_back(std::move(sample));
        }
    }
    std::vector<Sample> merged;
    merged.reserve(video.size() + audio.size());
    auto picture = video.begin();
    for (Sample& piece : audio) {
        for (; picture != video.end() && picture->first <= piece.time; ++picture) {
            merged.push_back(std::move(picture->second));
        }
        merged.push_back(std::move(piece));
    }
    for (; picture != video.end(); ++picture) {
        merged.push_back(std::move(picture->second));
    }
    return merged;
}

}  // namespace quorvel::testing::device
