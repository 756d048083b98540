/*
 * Models DirectSound buffers without a sound device: the play cursor is computed from a clock, and
 * the bytes it passes are copied into a capture that can outlive the buffer. startPosition_,
 * startClock_ and played_ describe the current run, and catchUp moves played_ up to the present
 * while copying what was heard. Calls that read the cursor, hand out the ring or change the run
 * therefore catch up first, under the state mutex. Interface methods other than AddRef and Release
 * ask for an injected failure ahead of their own checks.
 */
#include "platform/dsound/sound_buffer.h"

#include <algorithm>
#include <cstring>

namespace quorvel::dsound::detail {
namespace {

using StateLock = std::lock_guard<std::recursive_mutex>;

constexpr WaveFormatEx kPrimaryDefaultFormat{kWaveFormatPcm, 2, 22050, 88200, 4, 16, 0};

}  // namespace

SoundBuffer* SoundBuffer::createPrimary(bool volumeControl, bool priority) {
    // A primary buffer gets an empty ring and no capture. The cursor arithmetic divides by the
    // ring size, so methods that use it turn primaries away first.
    return new SoundBuffer(true, kPrimaryDefaultFormat, 0, volumeControl, priority);
}

SoundBuffer* SoundBuffer::createSecondary(const WaveFormatEx& format, uint32_t bytes,
                                          bool volumeControl) {
    return new SoundBuffer(false, format, bytes, volumeControl, false);
}

SoundBuffer::SoundBuffer(bool primary, const WaveFormatEx& format, uint32_t bytes,
                         bool volumeControl, bool priority)
    : primary_(primary),
      volumeControl_(volumeControl),
      priority_(priority),
      format_(format),
      ring_(bytes, 0) {
    if (!primary_) {
        capture_ = std::make_shared<Capture>();
        capture_->audio.format = format_;
        // A plain pointer back, cleared by the destructor; the shared state keeps the capture
        // itself alive once the buffer is gone.
        capture_->buffer = this;
        StateLock lock(state().mutex);
        state().captures.push_back(capture_);
    }
}

SoundBuffer::~SoundBuffer() {
    if (capture_) {
        StateLock lock(state().mutex);
        catchUp();
        capture_->buffer = nullptr;
    }
}

uint32_t SoundBuffer::AddRef() {
    return references_.fetch_add(1) + 1;
}

uint32_t SoundBuffer::Release() {
    // fetch_sub gives the count before the decrement, so a single caller sees it reach 0. The
    // result is a local because the members are gone after the delete.
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT SoundBuffer::QueryInterface(const Guid& iid, void** object) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::QueryInterface)) {
        return *failure;
    }
    if (object == nullptr) {
        return kErrInvalidParam;
    }
    // The primary buffer has only the original interface.
    if (primary_ || !(iid == kIidDirectSoundBuffer8)) {
        *object = nullptr;
        return kErrNoInterface;
    }
    AddRef();
    *object = static_cast<IDirectSoundBuffer8*>(this);
    return win32::kOk;
}

uint64_t SoundBuffer::bytesPlayedBy(int64_t now) const {
    const uint64_t block = format_.blockAlign;
    const int64_t elapsed = std::max<int64_t>(0, now - startClock_);
    // Whole seconds and the rest apart, so that long plays cannot overflow.
    const auto elapsedMicros = static_cast<uint64_t>(elapsed);
    const uint64_t rate = format_.avgBytesPerSec;
    const uint64_t bytes =
        elapsedMicros / 1'000'000 * rate + elapsedMicros % 1'000'000 * rate / 1'000'000;
    // Rounded down so that a cursor does not split a frame. At 32000 bytes a second and 2-byte
    // frames, 1,500,100 microseconds give 32000 + 16003 = 48003, then 48002.
    return bytes / block * block;
}

// Needs the state mutex held. It has to run before the ring is rewritten or the run changes, or
// the capture would take bytes other than those heard. played_ counts from the start of the run
// without wrapping, so successive calls capture adjoining stretches.
void SoundBuffer::catchUp() {
    if (primary_ || !playing_) {
        return;
    }
    uint64_t total = bytesPlayedBy(clockNow());
    if (!looping_) {
        // A single pass ends at the edge of the ring: started at 1000 of 3200, it plays 2200 bytes
        // at most. Once there, the block below rewinds to 0 and stops.
        total = std::min<uint64_t>(total, ring_.size() - startPosition_);
    }
    capture(startPosition_ + played_, total - played_);
    played_ = total;
    if (!looping_ && startPosition_ + played_ == ring_.size()) {
        startPosition_ = 0;
        played_ = 0;
        playing_ = false;
    }
}

// Copies in runs that end at the ring's edge: 2240 bytes from 1920 in a 3200-byte ring are 1280 to
// the end, then 960 from 0. What exceeds the limit is dropped and marks the audio truncated.
void SoundBuffer::capture(uint64_t from, uint64_t count) {
    auto& kept = capture_->audio.bytes;
    const uint64_t room = kMaxCapturedBytes - kept.size();
    if (count > room) {
        capture_->audio.truncated = true;
        count = room;
    }
    const uint64_t size = ring_.size();
    uint64_t offset = from % size;
    while (count > 0) {
        const uint64_t run = std::min(count, size - offset);
        kept.insert(kept.end(), ring_.begin() + static_cast<std::ptrdiff_t>(offset),
                    ring_.begin() + static_cast<std::ptrdiff_t>(offset + run));
        count -= run;
        offset = 0;
    }
}

uint32_t SoundBuffer::playPosition() const {
    return static_cast<uint32_t>((startPosition_ + played_) % ring_.size());
}

HRESULT SoundBuffer::GetCurrentPosition(uint32_t* play, uint32_t* write) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::GetCurrentPosition)) {
        return *failure;
    }
    if (primary_) {
        return kErrInvalidParam;
    }
    catchUp();
    const uint32_t position = playPosition();
    if (play != nullptr) {
        *play = position;
    }
    if (write != nullptr) {
        uint64_t lead = 0;
        // While playing, the write cursor leads by whole frames, at least one; when stopped, the
        // two cursors coincide.
        if (playing_) {
            const uint64_t block = format_.blockAlign;
            lead = std::max<uint64_t>(block, uint64_t{format_.avgBytesPerSec} * kWriteLeadMicros /
                                                 1'000'000 / block * block);
        }
        *write = static_cast<uint32_t>((position + lead) % ring_.size());
    }
    return win32::kOk;
}

HRESULT SoundBuffer::GetVolume(int32_t* volume) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::GetVolume)) {
        return *failure;
    }
    if (!volumeControl_) {
        return kErrControlUnavailable;
    }
    if (volume == nullptr) {
        return kErrInvalidParam;
    }
    *volume = volume_;
    return win32::kOk;
}

HRESULT SoundBuffer::SetFormat(const WaveFormatEx* format) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::SetFormat)) {
        return *failure;
    }
    if (!primary_) {
        return kErrInvalidParam;
    }
    if (!priority_) {
        return kErrPriorityLevelNeeded;
    }
    // The derived fields must agree with the others: 16-bit stereo at 16000 Hz needs 2 * 16 / 8 =
    // 4 bytes a frame and 16000 * 4 = 64000 a second.
    if (format == nullptr || format->formatTag != kWaveFormatPcm || format->channels == 0 ||
        format->blockAlign != format->channels * format->bitsPerSample / 8 ||
        format->avgBytesPerSec != format->samplesPerSec * format->blockAlign) {
        return kErrBadFormat;
    }
    format_ = *format;
    return win32::kOk;
}

HRESULT SoundBuffer::SetVolume(int32_t volume) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::SetVolume)) {
        return *failure;
    }
    if (!volumeControl_) {
        return kErrControlUnavailable;
    }
    if (volume < kVolumeMin || volume > kVolumeMax) {
        return kErrInvalidParam;
    }
    volume_ = volume;
    return win32::kOk;
}

HRESULT SoundBuffer::Lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* bytes1,
                          void** region2, uint32_t* bytes2, uint32_t flags) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::Lock)) {
        return *failure;
    }
    if (primary_ || region1 == nullptr || bytes1 == nullptr || offset >= ring_.size() ||
        bytes == 0 || bytes > ring_.size() || locked_) {
        return kErrInvalidParam;
    }
    // The caller is about to overwrite ring bytes, so those already played are captured while
    // still intact.
    catchUp();
    *region1 = nullptr;
    *bytes1 = 0;
    if (region2 != nullptr && bytes2 != nullptr) {
        *region2 = nullptr;
        *bytes2 = 0;
    }
    // An empty lock succeeds with null and 0 and leaves locked_ unset, so no Unlock is due.
    if (state().emptyLocks > 0) {
        --state().emptyLocks;
        return win32::kOk;
    }
    const uint32_t first = std::min<uint32_t>(bytes, static_cast<uint32_t>(ring_.size()) - offset);
    // A request that wraps needs somewhere to report its second region. Refused here, it has
    // handed out nothing and holds no lock.
    if (first < bytes && (region2 == nullptr || bytes2 == nullptr)) {
        return kErrInvalidParam;
    }
    *region1 = ring_.data() + offset;
    *bytes1 = first;
    if (first < bytes) {
        *region2 = ring_.data();
        *bytes2 = bytes - first;
    }
    locked_ = true;
    return win32::kOk;
}

HRESULT SoundBuffer::Unlock(void* region1, uint32_t bytes1, void* region2, uint32_t bytes2) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::Unlock)) {
        return *failure;
    }
    uint8_t* const begin = ring_.data();
    uint8_t* const end = begin + ring_.size();
    // A null region passes with a count of 0, which is how Lock reports a second region it did not
    // need.
    const auto inside = [&](void* region, uint32_t count) {
        auto* at = static_cast<uint8_t*>(region);
        return at == nullptr ? count == 0 : at >= begin && count <= static_cast<size_t>(end - at);
    };
    if (primary_ || !inside(region1, bytes1) || !inside(region2, bytes2)) {
        return kErrInvalidParam;
    }
    locked_ = false;
    return win32::kOk;
}

HRESULT SoundBuffer::Play(uint32_t reserved, uint32_t priority, uint32_t flags) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::Play)) {
        return *failure;
    }
    if (primary_ || reserved != 0) {
        return kErrInvalidParam;
    }
    catchUp();
    // A buffer already playing keeps its clock and span, and just the loop flag is updated. A new
    // run goes on from startPosition_ and notes where in the captured bytes it begins.
    if (!playing_) {
        playing_ = true;
        startClock_ = clockNow();
        played_ = 0;
        capture_->audio.spans.push_back({startClock_, capture_->audio.bytes.size()});
    }
    looping_ = (flags & kPlayLooping) != 0;
    return win32::kOk;
}

HRESULT SoundBuffer::SetCurrentPosition(uint32_t position) {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::SetCurrentPosition)) {
        return *failure;
    }
    if (primary_ || position >= ring_.size()) {
        return kErrInvalidParam;
    }
    catchUp();
    // Rounded down to a frame: 5 becomes 4 with 2-byte frames. The clock and played_ restart with
    // it, since both are measured from this position.
    startPosition_ = position / format_.blockAlign * format_.blockAlign;
    startClock_ = clockNow();
    played_ = 0;
    return win32::kOk;
}

HRESULT SoundBuffer::Stop() {
    StateLock lock(state().mutex);
    if (const auto failure = injectedFailure(Call::Stop)) {
        return *failure;
    }
    if (primary_) {
        return win32::kOk;
    }
    catchUp();
    // Folds the distance played into the start position before played_ is cleared, so the next
    // Play resumes from here.
    startPosition_ = playPosition();
    played_ = 0;
    playing_ = false;
    return win32::kOk;
}

}  // namespace quorvel::dsound::detail
