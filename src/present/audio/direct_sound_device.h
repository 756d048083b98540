#pragma once

#include <memory>

#include "platform/dsound/direct_sound8.h"
#include "platform/win32/com_types.h"
#include "present/audio/com_ref.h"

namespace quorvel {

// The one DirectSound device of a context: the default playback device at the
// priority level on a window, its primary buffer mixing at 16 kHz stereo, and the
// global volume. Made on the reactor thread; the volume calls may come from any
// thread, as they touch only the primary buffer.
class DirectSoundDevice {
public:
    // Throws std::runtime_error when the device or its primary buffer cannot be made.
    explicit DirectSoundDevice(win32::HWND window);
    ~DirectSoundDevice();
    DirectSoundDevice(const DirectSoundDevice&) = delete;
    DirectSoundDevice& operator=(const DirectSoundDevice&) = delete;

    static std::shared_ptr<DirectSoundDevice> create(win32::HWND window);

    // 0..1; 1.0 when the volume cannot be read.
    double getGlobalVolume();
    // Throws std::invalid_argument outside 0..1, std::runtime_error when the device
    // refuses the volume.
    void setGlobalVolume(double volume);

    // The device the output buffers are made on; borrowed.
    dsound::IDirectSound8* directSound() const { return directSound_.get(); }

    // The primary buffer's volume, in hundredths of a decibel, for a volume of 0..1.
    static int32_t volumeToHundredthsDb(double volume);
    static double hundredthsDbToVolume(int32_t hundredths);

private:
    // Released in reverse order: the primary buffer first.
    ComRef<dsound::IDirectSound8> directSound_;
    ComRef<dsound::IDirectSoundBuffer> primary_;
};

}  // namespace quorvel
