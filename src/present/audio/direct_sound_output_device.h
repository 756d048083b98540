#pragma once

#include <memory>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor_timer.h"
#include "platform/dsound/direct_sound8.h"
#include "present/audio/audio_output_device.h"
#include "present/audio/com_ref.h"
#include "present/audio/ring_position.h"

namespace quorvel {

class DirectSoundDevice;
class Reactor;

// One stream's output: a looping four-second DirectSound buffer kept filled about
// one second ahead of the play cursor from the input stream. It has no thread: the
// fill loop is a chain of delayed posts on the reactor, each re-armed after a fill
// at an interval that follows how much audio lies ahead of the write cursor.
//
// Reactor thread only. stop() and destruction drop every posted fill; the input
// stream is never read after them.
class DirectSoundOutputDevice : public AudioOutputDevice {
public:
    // Focus modes of the buffer.
    static constexpr int kStickyFocus = 1;
    static constexpr int kGlobalFocus = 2;

    DirectSoundOutputDevice(std::shared_ptr<Reactor> reactor,
                            std::shared_ptr<DirectSoundDevice> soundDevice, int focusMode);
    ~DirectSoundOutputDevice() override;

    void configure(int sampleRate, int channels, int bytesPerSample) override;
    bool supportsFormat(int format) override;
    void setInputStream(AudioInputStream* stream) override;
    void start() override;
    void stop() override;
    uint64_t getPlayPosition() override;
    Duration getLatency() override;

    // Started and not stopped since, by the caller or by a failure of the fill loop.
    bool isRunning() const { return cursorTimer_.isActive(); }

    // Bytes of the ring buffer; 0 until configured.
    uint64_t bufferBytes() const { return bufferSize_; }

    // How long the fill loop sleeps when `ahead` of audio lies beyond the write cursor.
    static Duration fillDelay(Duration ahead);

private:
    void createBuffer();
    void updateCursors();
    void fillBuffer();
    // Fills the ring from the input stream; false when the loop must end (the ring
    // is unlocked by then).
    bool fillFrom(int64_t ahead);
    // The fill loop cannot go on: stop, and tell the input stream so it starts the
    // device again when it has audio.
    void stopByItself();
    uint64_t bytesFor(Duration d) const;

    std::shared_ptr<Reactor> reactor_;
    std::shared_ptr<DirectSoundDevice> soundDevice_;
    int focusMode_;
    ReactorTimer cursorTimer_;
    ComRef<dsound::IDirectSoundBuffer8> buffer_;
    AudioInputStream* inputStream_ = nullptr;
    uint64_t sampleRate_ = 0;
    uint64_t channels_ = 0;
    uint64_t blockSize_ = 0;
    uint64_t bufferSize_ = 0;
    bool playing_ = false;
    RingPosition play_;
    RingPosition write_;
    RingPosition input_;
    AsyncHandle handle_;
};

}  // namespace quorvel
