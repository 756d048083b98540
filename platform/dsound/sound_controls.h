#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dsound/direct_sound8.h"

// Test controls of the DirectSound stand-in: the clock its cursors follow, failures
// on demand, and what each secondary buffer has played. Any thread.
namespace quorvel::dsound {

enum class Call {
    Create,
    SetCooperativeLevel,
    CreateSoundBuffer,
    QueryInterface,
    GetCurrentPosition,
    GetVolume,
    SetFormat,
    SetVolume,
    Lock,
    Unlock,
    Play,
    Stop,
    SetCurrentPosition,
};

// The clock every play cursor follows, in microseconds on a monotonic scale; by
// default the system's monotonic clock. Tests hand in their fake clock before they
// start playing.
void setClock(std::function<int64_t()> microseconds);

// The next `count` calls of `call`, on any object, answer `result` and do nothing
// else; a count of 0 fails every such call until clearFailures.
void failCall(Call call, HRESULT result, int count = 0);
// The next `count` Locks succeed but hand out no region.
void emptyLocks(int count);
void clearFailures();

// The play cursor leads the write cursor by this much of a playing buffer.
inline constexpr int64_t kWriteLeadMicros = 10'000;
// What one buffer keeps of its playing; later audio is counted but not kept.
inline constexpr size_t kMaxCapturedBytes = 64u << 20;

// One stretch of playing, from a Play to the Stop (or the end of a non-looping
// buffer): the clock when it began and where its bytes start in the capture.
struct PlaySpan {
    int64_t startMicros = 0;
    uint64_t firstByte = 0;
};

// The bytes a secondary buffer's play cursor has passed over, in the order they
// were heard, with the buffer's format and the stretches they were heard in.
struct PlayedAudio {
    WaveFormatEx format;
    std::vector<uint8_t> bytes;
    std::vector<PlaySpan> spans;
    // More was played than kMaxCapturedBytes.
    bool truncated = false;
};

// One entry per secondary buffer created since the last clearPlayedAudio, oldest
// first, each brought up to the clock's present.
std::vector<PlayedAudio> playedAudio();
void clearPlayedAudio();

// Writes the audio as a RIFF WAVE file (for sox and the ffmpeg CLI); false when
// the file cannot be written.
bool writeWav(const PlayedAudio& audio, const std::string& path);

}  // namespace quorvel::dsound
