#pragma once

#include <cstdint>

namespace quorvel::ryx {

// The four-letter type of an object, read as one big-endian 32-bit value.
namespace objecttype {
constexpr uint32_t fourLetters(const char (&letters)[5]) {
    return (uint32_t{static_cast<uint8_t>(letters[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(letters[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(letters[2])} << 8) |
           uint32_t{static_cast<uint8_t>(letters[3])};
}

constexpr uint32_t kControlMessage = fourLetters("ctrl");
constexpr uint32_t kSampleAck = fourLetters("sack");
constexpr uint32_t kSectionHeader = fourLetters("ssec");
constexpr uint32_t kAudioInfo = fourLetters("ainf");
constexpr uint32_t kVideoInfo = fourLetters("vinf");
constexpr uint32_t kTrackHeader = fourLetters("trak");
constexpr uint32_t kSample = fourLetters("smpl");
constexpr uint32_t kNoop = fourLetters("noop");
}  // namespace objecttype

// The type and the length field that open every object.
constexpr uint64_t kObjectHeaderBytes = 8;
// The fixed header of a sample object; the payload follows it.
constexpr uint32_t kSampleHeaderBytes = 36;
// A received track header carries at most this many configuration blobs, each at
// most this long.
constexpr uint32_t kMaxConfigurationBlobs = 16;
constexpr uint32_t kMaxConfigurationBlobBytes = 512;

// The record names that receive-side diagnostics print, spelled once here so that
// they do not depend on how a compiler demangles its type names.
namespace recordname {
constexpr const char* kControlMessage = "quorvel::ryx::ControlMessage";
constexpr const char* kSampleAck = "quorvel::ryx::SampleAck";
constexpr const char* kSectionHeader = "quorvel::ryx::SectionHeader";
constexpr const char* kAudioInfoHeader = "quorvel::tkx::AudioInfoHeader";
constexpr const char* kVideoInfoHeader = "quorvel::tkx::VideoInfoHeader";
constexpr const char* kTrackHeader = "quorvel::tkx::TrackHeader";
// An outgoing sample's header is written from its SampleInfo.
constexpr const char* kSampleInfo = "quorvel::SampleInfo";
}  // namespace recordname

}  // namespace quorvel::ryx
