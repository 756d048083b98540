#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/time.h"

// The in-memory records of the streaming protocol's objects, as the rest of the
// engine exchanges them. Their wire forms are in ryx_codec.h.
namespace quorvel {

namespace ryx {

// A "ctrl" object. The meaning of codes, parameters and status values belongs to
// the control-message layer above.
struct ControlMessage {
    uint32_t code = 0;
    // 0 request, 1 response, 2 notification.
    uint32_t kind = 0;
    uint32_t sequence = 0;
    // 0 is success.
    uint32_t status = 0;
    std::map<std::string, std::string> parameters;
};

// A "sack": the receiving side's count of samples and the section it belongs to.
struct SampleAck {
    uint32_t sampleNumber = 0;
    uint32_t cookie = 0;
};

// An "ssec": the start of a section of a stream.
struct SectionHeader {
    bool firstFlag = false;
    bool secondFlag = false;
    bool transcoded = false;
    int32_t cookie = 0;
    std::string text;
};

// The four-letter type and the whole length of an object on the wire.
struct ObjectHeader {
    uint32_t type = 0;
    uint64_t length = 0;
};

}  // namespace ryx

namespace tkx {

// An "ainf". The wire carries channels and bits per sample first.
struct AudioInfoHeader {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
};

// A "vinf".
struct VideoInfoHeader {
    uint32_t width = 0;
    uint32_t height = 0;
};

// A "trak": how a track is coded, with its codec configuration blobs (for H.264
// the parameter sets without start codes; for audio the decoder's configuration).
struct TrackHeader {
    uint32_t mediaType = 0;
    uint32_t codecType = 0;
    uint32_t clockRate = 1;
    uint64_t auxiliary64 = 0;
    uint32_t auxiliary32 = 0;
    uint32_t bitRate = 0;
    uint32_t profile = 0;
    std::vector<std::vector<uint8_t>> configuration;
};

}  // namespace tkx

namespace ryx {

// "ainf", "vinf" and "trak" travel with the id of the track they describe (from 1).
using TrackAudioInfo = std::pair<int32_t, tkx::AudioInfoHeader>;
using TrackVideoInfo = std::pair<int32_t, tkx::VideoInfoHeader>;
using TrackDescription = std::pair<int32_t, tkx::TrackHeader>;

// The fixed header of an "smpl": what lands in the sample's SampleInfo, then what
// stays behind.
struct SampleHeader {
    int32_t trackId = 0;
    Time time;
    uint64_t secondTime = 0;
    // In ticks of the track's clock rate; wraps at 2^32.
    uint32_t mediaTimestamp = 0;
    bool clean = false;
    bool fourthFlag = false;
    bool frameEnd = true;
    bool catchUp = false;
    uint32_t reserved = 0;
    // Where the payload starts, from the start of the object; at least 36.
    uint32_t dataOffset = 36;
};

}  // namespace ryx
}  // namespace quorvel
