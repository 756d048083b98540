#include <atomic>
#include <mutex>

#include "platform/dsound/direct_sound8.h"
#include "platform/dsound/sound_buffer.h"
#include "platform/dsound/stand_in_state.h"

namespace quorvel::dsound {
namespace {

using StateLock = std::lock_guard<std::recursive_mutex>;

// Beyond the PCM tag, the derived fields must agree with the basic ones: 16-bit stereo at 22050 Hz
// needs a blockAlign of 2 * 16 / 8 = 4 and an avgBytesPerSec of 22050 * 4 = 88200.
bool validSecondaryFormat(const WaveFormatEx* format) {
    return format != nullptr && format->formatTag == kWaveFormatPcm && format->channels > 0 &&
           (format->bitsPerSample == 8 || format->bitsPerSample == 16) &&
           format->samplesPerSec > 0 &&
           format->blockAlign == format->channels * format->bitsPerSample / 8 &&
           format->avgBytesPerSec == format->samplesPerSec * format->blockAlign &&
           format->extraSize == 0;
}

// The default playback device. Buffers need a cooperative level first; the
// primary buffer's format may only be set at the priority level.
class SoundDevice final : public IDirectSound8 {
public:
    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }

    uint32_t Release() override {
        // fetch_sub returns the count before the decrement. The result is kept in a local because
        // the object may be gone by the return.
        const uint32_t left = references_.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT CreateSoundBuffer(const BufferDesc* desc, IDirectSoundBuffer** buffer,
                              void* outer) override {
        StateLock lock(detail::state().mutex);
        // An injected failure uses up one of its count even when the arguments are bad, and leaves
        // the output pointer unwritten.
        if (const auto failure = detail::injectedFailure(Call::CreateSoundBuffer)) {
            return *failure;
        }
        if (desc == nullptr || buffer == nullptr || outer != nullptr ||
            desc->size != sizeof(BufferDesc)) {
            return kErrInvalidParam;
        }
        if (level_ == 0) {
            return kErrUninitialized;
        }
        const bool volume = (desc->flags & kCapsCtrlVolume) != 0;
        if ((desc->flags & kCapsPrimaryBuffer) != 0) {
            // A primary buffer is created without size or format; its format starts at a default
            // and is changed through SetFormat.
            if (desc->bufferBytes != 0 || desc->format != nullptr) {
                return kErrInvalidParam;
            }
            *buffer = detail::SoundBuffer::createPrimary(volume, level_ == kCoopPriority);
            return win32::kOk;
        }
        // This also rejects a null format, so the size check below can read blockAlign.
        if (!validSecondaryFormat(desc->format)) {
            return kErrBadFormat;
        }
        // The ring must hold whole sample frames: with 4-byte frames, a size leaving a remainder
        // of 2 is refused.
        if (desc->bufferBytes < kBufferSizeMin || desc->bufferBytes > kBufferSizeMax ||
            desc->bufferBytes % desc->format->blockAlign != 0) {
            return kErrInvalidParam;
        }
        *buffer = detail::SoundBuffer::createSecondary(*desc->format, desc->bufferBytes, volume);
        return win32::kOk;
    }

    HRESULT SetCooperativeLevel(win32::HWND window, uint32_t level) override {
        StateLock lock(detail::state().mutex);
        if (const auto failure = detail::injectedFailure(Call::SetCooperativeLevel)) {
            return *failure;
        }
        if (level < kCoopNormal || level > kCoopPriority + 1) {
            return kErrInvalidParam;
        }
        level_ = level;
        return win32::kOk;
    }

private:
    // Private, so that outside code ends a device's life through Release.
    ~SoundDevice() = default;

    std::atomic<uint32_t> references_{1};
    uint32_t level_ = 0;
};

}  // namespace

bool operator==(const Guid& a, const Guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::equal(std::begin(a.data4), std::end(a.data4), std::begin(b.data4));
}

HRESULT DirectSoundCreate8(const Guid* device, IDirectSound8** sound, void* outer) {
    StateLock lock(detail::state().mutex);
    if (const auto failure = detail::injectedFailure(Call::Create)) {
        return *failure;
    }
    // The default device can be asked for with a null pointer or with kGuidNull; other device ids
    // are refused.
    if (sound == nullptr || outer != nullptr || (device != nullptr && !(*device == kGuidNull))) {
        return kErrInvalidParam;
    }
    *sound = new SoundDevice();
    return win32::kOk;
}

}  // namespace quorvel::dsound
