#include "platform/dsound/sound_controls.h"

#include "platform/dsound/sound_buffer.h"
#include "platform/dsound/stand_in_state.h"

namespace quorvel::dsound {
namespace {

using StateLock = std::lock_guard<std::recursive_mutex>;

}  // namespace

void setClock(std::function<int64_t()> microseconds) {
    StateLock lock(detail::state().mutex);
    // An empty function brings back the system's monotonic clock, which clockNow falls back to.
    detail::state().clock = std::move(microseconds);
}

void failCall(Call call, HRESULT result, int count) {
    StateLock lock(detail::state().mutex);
    // A second request for the same call replaces the first, count included.
    detail::state().failures[call] = detail::Failure{result, count};
}

void emptyLocks(int count) {
    StateLock lock(detail::state().mutex);
    detail::state().emptyLocks = count;
}

void clearFailures() {
    StateLock lock(detail::state().mutex);
    detail::state().failures.clear();
    detail::state().emptyLocks = 0;
}

std::vector<PlayedAudio> playedAudio() {
    StateLock lock(detail::state().mutex);
    std::vector<PlayedAudio> result;
    for (const auto& capture : detail::state().captures) {
        if (capture->buffer != nullptr) {
            // Cursors move lazily, so audio played since the buffer's last call is missing until
            // this runs.
            capture->buffer->catchUp();
        }
        result.push_back(capture->audio);
    }
    return result;
}

void clearPlayedAudio() {
    StateLock lock(detail::state().mutex);
    for (const auto& capture : detail::state().captures) {
        if (capture->buffer != nullptr) {
            capture->buffer->catchUp();
        }
    }
    detail::state().captures.clear();
}

}  // namespace quorvel::dsound
