#pragma once

#include <cstdint>

#include "platform/win32/com_types.h"

// The part of DirectSound 8 that audio output needs: the default playback device, a
// primary buffer that carries the mixer's format and volume, and looping secondary
// buffers that are written through Lock and Unlock while they play. Written from what
// the output device expects; the field and constant names are ours.
namespace quorvel::dsound {

using win32::HRESULT;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

bool operator==(const Guid& a, const Guid& b);

inline constexpr Guid kGuidNull{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr Guid kIidDirectSoundBuffer8{
    0x6825A449, 0x7524, 0x4D82, {0x92, 0x0F, 0x50, 0xE3, 0x6A, 0xB3, 0xAB, 0x1E}};

// Cooperative levels.
inline constexpr uint32_t kCoopNormal = 1;
inline constexpr uint32_t kCoopPriority = 2;

// Buffer description flags.
inline constexpr uint32_t kCapsPrimaryBuffer = 0x1;
inline constexpr uint32_t kCapsCtrlVolume = 0x80;
inline constexpr uint32_t kCapsStickyFocus = 0x4000;
inline constexpr uint32_t kCapsGlobalFocus = 0x8000;
inline constexpr uint32_t kCapsGetCurrentPosition2 = 0x10000;

inline constexpr uint32_t kPlayLooping = 0x1;

// Volume in hundredths of a decibel of attenuation.
inline constexpr int32_t kVolumeMin = -10000;
inline constexpr int32_t kVolumeMax = 0;

// Secondary buffer sizes the service accepts.
inline constexpr uint32_t kBufferSizeMin = 4;
inline constexpr uint32_t kBufferSizeMax = 0x0FFFFFFF;

inline constexpr uint16_t kWaveFormatPcm = 1;

inline constexpr HRESULT kErrInvalidParam = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kErrNoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kErrGeneric = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kErrBadFormat = static_cast<HRESULT>(0x88780064u);
inline constexpr HRESULT kErrControlUnavailable = static_cast<HRESULT>(0x8878001Eu);
inline constexpr HRESULT kErrPriorityLevelNeeded = static_cast<HRESULT>(0x88780046u);
inline constexpr HRESULT kErrUninitialized = static_cast<HRESULT>(0x887800AAu);

struct WaveFormatEx {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t extraSize = 0;
};

struct BufferDesc {
    // The caller fills in the size of the record, as the service expects.
    uint32_t size = sizeof(BufferDesc);
    uint32_t flags = 0;
    uint32_t bufferBytes = 0;
    uint32_t reserved = 0;
    const WaveFormatEx* format = nullptr;
    Guid algorithm3d = kGuidNull;
};
static_assert(sizeof(BufferDesc) == 40, "the service checks the record size");

class IDirectSoundBuffer : public win32::Unknown {
public:
    // On success `*object` holds a reference the caller releases.
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    // Byte offsets in the ring: where the device plays now, and the first byte that
    // is safe to write. Either pointer may be null.
    virtual HRESULT GetCurrentPosition(uint32_t* play, uint32_t* write) = 0;
    virtual HRESULT GetVolume(int32_t* volume) = 0;
    virtual HRESULT SetFormat(const WaveFormatEx* format) = 0;
    virtual HRESULT SetVolume(int32_t volume) = 0;
    // Hands out `bytes` from `offset` as one region, or two when they wrap past the
    // end of the ring (the second then starts at 0); unused outputs are set to null/0.
    virtual HRESULT Lock(uint32_t offset, uint32_t bytes, void** region1, uint32_t* bytes1,
                         void** region2, uint32_t* bytes2, uint32_t flags) = 0;
    virtual HRESULT Play(uint32_t reserved, uint32_t priority, uint32_t flags) = 0;
    virtual HRESULT SetCurrentPosition(uint32_t position) = 0;
    virtual HRESULT Stop() = 0;
    // Takes back the regions exactly as Lock handed them out.
    virtual HRESULT Unlock(void* region1, uint32_t bytes1, void* region2, uint32_t bytes2) = 0;

protected:
    ~IDirectSoundBuffer() = default;
};

class IDirectSoundBuffer8 : public IDirectSoundBuffer {
protected:
    ~IDirectSoundBuffer8() = default;
};

class IDirectSound8 : public win32::Unknown {
public:
    // On success `*buffer` holds a reference the caller releases; `outer` must be null.
    virtual HRESULT CreateSoundBuffer(const BufferDesc* desc, IDirectSoundBuffer** buffer,
                                      void* outer) = 0;
    virtual HRESULT SetCooperativeLevel(win32::HWND window, uint32_t level) = 0;

protected:
    ~IDirectSound8() = default;
};

// `device` null means the default playback device, the only one there is; `outer`
// must be null. On success `*sound` holds a reference the caller releases.
HRESULT DirectSoundCreate8(const Guid* device, IDirectSound8** sound, void* outer);

}  // namespace quorvel::dsound
