#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/dsound/direct_sound8.h"
#include "platform/dsound/stand_in_state.h"

namespace quorvel::dsound::detail {

// A primary or secondary buffer. A secondary buffer is a ring of PCM bytes whose
// play cursor, while playing, moves at the format's byte rate on the stand-in's
// clock; the bytes it passes over are appended to the buffer's capture. The
// cursors are brought up to the clock's present lazily, by every call.
class SoundBuffer final : public IDirectSoundBuffer8 {
public:
    // A primary buffer (format 16-bit stereo 22.05 kHz until SetFormat) needs
    // `priority` for SetFormat.
    static SoundBuffer* createPrimary(bool volumeControl, bool priority);
    // `format` has been checked by the caller.
    static SoundBuffer* createSecondary(const WaveFormatEx& format, uint32_t bytes,
                                        bool volumeControl);

    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT QueryInterface(const Guid& iid, void** object) override;
    HRESULT GetCurrentPosition(uint32_t* play, uint32_t* write) override;
    HRESULT GetVolume(int32_t* volume) override;
    HRESULT SetFormat(const WaveFormatEx* format) override;
    HRESULT SetVolume(int32_t volume) override;
    HRESULT Lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* bytes1, void** region2,
                 uint32_t* bytes2, uint32_t flags) override;
    HRESULT Play(uint32_t reserved, uint32_t priority, uint32_t flags) override;
    HRESULT SetCurrentPosition(uint32_t position) override;
    HRESULT Stop() override;
    HRESULT Unlock(void* region1, uint32_t bytes1, void* region2, uint32_t bytes2) override;

    // Moves the play cursor to the clock's present, capturing what it passed.
    // Call with the state's lock held.
    void catchUp();

private:
    SoundBuffer(bool primary, const WaveFormatEx& format, uint32_t bytes, bool volumeControl,
                bool priority);
    ~SoundBuffer();

    // Bytes played between the start of play and `now`, whole sample frames.
    uint64_t bytesPlayedBy(int64_t now) const;
    uint32_t playPosition() const;
    void capture(uint64_t from, uint64_t count);

    std::atomic<uint32_t> references_{1};
    const bool primary_;
    const bool volumeControl_;
    const bool priority_;
    WaveFormatEx format_;
    std::vector<uint8_t> ring_;
    std::shared_ptr<Capture> capture_;
    int32_t volume_ = 0;
    bool playing_ = false;
    bool looping_ = false;
    // Ring offset where the current play began, the clock then, and the bytes
    // played since.
    uint32_t startPosition_ = 0;
    int64_t startClock_ = 0;
    uint64_t played_ = 0;
    bool locked_ = false;
};

}  // namespace quorvel::dsound::detail
