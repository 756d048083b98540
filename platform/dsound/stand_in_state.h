#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dsound/sound_controls.h"

// What the stand-in's objects share: one lock over all of them, the clock, the
// failures asked for and the capture of every secondary buffer.
namespace quorvel::dsound::detail {

class SoundBuffer;

struct Capture {
    PlayedAudio audio;
    // Null once the buffer is released; its capture stays for the tests.
    SoundBuffer* buffer = nullptr;
};

struct Failure {
    HRESULT result;
    int remaining;  // 0: every call
};

struct StandInState {
    std::recursive_mutex mutex;
    std::function<int64_t()> clock;
    std::map<Call, Failure> failures;
    int emptyLocks = 0;
    std::vector<std::shared_ptr<Capture>> captures;
};

StandInState& state();
// The result injected for the next call of `call`, if any; takes one from its count.
// Call with the state's lock held.
std::optional<HRESULT> injectedFailure(Call call);
// Microseconds of the stand-in's clock. Call with the state's lock held.
int64_t clockNow();

}  // namespace quorvel::dsound::detail
