#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/device/wire.h"

// The objects a simulated device sends and receives, with their encoders and
// decoders. Encoders give a whole object, header included; decoders take one and
// are empty when its type, length or body do not fit.
namespace quorvel::testing::device {

inline constexpr size_t kObjectHeaderLength = 8;
inline constexpr size_t kSampleHeaderLength = 36;
inline constexpr size_t kMaxBlobs = 16;
inline constexpr size_t kMaxBlobLength = 512;

enum ControlKind : uint16_t { kRequest = 0, kResponse = 1, kNotification = 2 };

enum ControlCode : uint16_t {
    kStartStream = 1,
    kChangeStream = 4,
    kKeepAlive = 5,
    kStartBackchannel = 6,
    kLiveStatus = 100,
    kNoMoreData = 101,
    kTimeout = 103,
    kPtzMove = 200,
};

enum ControlStatus : uint16_t {
    kOk = 0,
    kUnknownError = 1,
    kUnknownCommand = 2,
    kNotFound = 3,
    kBadRequest = 4,
    kNotAuthorized = 5,
    kInvalidState = 6,
    kMaxStreams = 7,
};

struct Control {
    uint16_t kind = kRequest;
    uint16_t code = 0;
    uint16_t sequence = 0;
    uint16_t status = kOk;
    std::map<std::string, std::string> parameters;
};

struct SampleAck {
    uint32_t sampleNumber = 0;
    uint32_t cookie = 0;
};

struct Section {
    bool firstFlag = false;
    bool secondFlag = false;
    bool transcoded = false;
    uint16_t cookie = 0;
    std::string text;
};

struct AudioInfo {
    uint16_t trackId = 0;
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;
    uint32_t sampleRate = 0;
};

struct VideoInfo {
    uint16_t trackId = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

enum MediaType : uint8_t { kVideo = 1, kAudio = 2 };
enum CodecType : uint8_t { kMjpeg = 1, kH264 = 3, kG711 = 101, kLinearPcm16 = 104 };

struct Track {
    uint16_t trackId = 0;
    uint8_t mediaType = 0;
    uint8_t codecType = 0;
    uint32_t clockRate = 0;
    uint64_t auxiliary64 = 0;
    uint32_t auxiliary32 = 0;
    uint32_t bitRate = 0;
    uint32_t profile = 0;
    std::vector<Bytes> blobs;
};

struct Sample {
    uint16_t trackId = 0;
    bool clean = false;
    bool frameEnd = true;
    bool catchUp = false;
    bool fourthFlag = false;
    // Ticks of the track's clock rate.
    uint32_t mediaTimestamp = 0;
    // Microseconds since 1970-01-01 UTC.
    int64_t time = 0;
    uint64_t secondTime = 0;
    Bytes payload;
};

Bytes encode(const Control& control);
Bytes encode(const SampleAck& ack);
Bytes encode(const Section& section);
Bytes encode(const AudioInfo& info);
Bytes encode(const VideoInfo& info);
Bytes encode(const Track& track);
// The 36-byte header and the payload behind it.
Bytes encode(const Sample& sample);

// The type of a whole object ("" when it is shorter than its header), and the
// length its header claims.
std::string tagOf(const Bytes& object);
uint32_t lengthOf(const Bytes& object);

std::optional<Control> decodeControl(const Bytes& object);
// The cookie may be missing; it then reads as 0.
std::optional<SampleAck> decodeSampleAck(const Bytes& object);
std::optional<Section> decodeSection(const Bytes& object);
std::optional<AudioInfo> decodeAudioInfo(const Bytes& object);
std::optional<VideoInfo> decodeVideoInfo(const Bytes& object);
std::optional<Track> decodeTrack(const Bytes& object);
// The payload starts at the header's data offset.
std::optional<Sample> decodeSample(const Bytes& object);

}  // namespace quorvel::testing::device
