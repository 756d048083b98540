/*
 * Opens the DirectSound device, sets its priority level and creates the primary buffer, whose
 * volume serves as the global volume. Each step needs the one before it, and a failure at any of
 * them throws, so an object that exists is complete. Volumes of 0 to 1 are converted to hundredths
 * of a decibel on the way in and back on the way out.
 */
#include "present/audio/direct_sound_device.h"

#include <cmath>
#include <stdexcept>

#include "foundation/log/logger.h"

namespace quorvel {
namespace {

const Logger logger("dsound");

// Below this the volume is silence: -100 dB.
constexpr double kSilentVolume = 1.0 / 1024;
constexpr double kSilentDb = -100;

// The primary buffer mixes 16-bit stereo at 16 kHz.
constexpr dsound::WaveFormatEx kPrimaryFormat{dsound::kWaveFormatPcm, 2, 16000, 64000, 4, 16, 0};

uint32_t hex(win32::HRESULT result) {
    return static_cast<uint32_t>(result);
}

}  // namespace

DirectSoundDevice::DirectSoundDevice(win32::HWND window) {
    dsound::IDirectSound8* sound = nullptr;
    win32::HRESULT result = dsound::DirectSoundCreate8(nullptr, &sound, nullptr);
    if (!win32::succeeded(result)) {
        logf(logger, log::Error, "Failed to create DirectSound device: 0x%x", hex(result));
        throw std::runtime_error("Failed to create DirectSound device");
    }
    // Owned from here on, so that a throw in a later step releases it: the destructor does not run
    // for a half-built object, but its members are destroyed.
    directSound_.reset(sound);

    // Must come before `SetFormat`, which DirectSound allows only from the priority level up.
    result = directSound_->SetCooperativeLevel(window, dsound::kCoopPriority);
    if (!win32::succeeded(result)) {
        logf(logger, log::Error, "Failed to set DirectSound co-operative level: 0x%x", hex(result));
        throw std::runtime_error("Failed to set DirectSound co-op level");
    }

    dsound::BufferDesc desc;
    // Without the volume flag the buffer would refuse `GetVolume` and `SetVolume`.
    desc.flags = dsound::kCapsPrimaryBuffer | dsound::kCapsCtrlVolume;
    dsound::IDirectSoundBuffer* primary = nullptr;
    result = directSound_->CreateSoundBuffer(&desc, &primary, nullptr);
    if (!win32::succeeded(result)) {
        logf(logger, log::Error, "Failed to create primary DirectSoundBuffer: 0x%x", hex(result));
        throw std::runtime_error("Failed to create primary DirectSound buffer");
    }
    primary_.reset(primary);

    if (!win32::succeeded(primary_->SetFormat(&kPrimaryFormat))) {
        throw std::runtime_error("Failed to set format of primary DirectSound buffer");
    }
}

DirectSoundDevice::~DirectSoundDevice() {
    primary_.reset();
    directSound_.reset();
}

std::shared_ptr<DirectSoundDevice> DirectSoundDevice::create(win32::HWND window) {
    return std::make_shared<DirectSoundDevice>(window);
}

int32_t DirectSoundDevice::volumeToHundredthsDb(double volume) {
    // Each halving takes off 10 dB: 0.5 gives -1000 and 0.25 gives -2000. At 1/1024, ten halvings,
    // the curve itself reaches -100 dB, so the cut-off makes no jump and also keeps 0 away from
    // the logarithm.
    const double db = volume <= kSilentVolume ? kSilentDb : 10 * std::log2(volume);
    return static_cast<int32_t>(db * 100);
}

double DirectSoundDevice::hundredthsDbToVolume(int32_t hundredths) {
    // Undoes the above: -1000 gives 0.5. Silence, -10000, comes back as 1/1024 and not as 0.
    return std::exp2(hundredths / 1000.0);
}

double DirectSoundDevice::getGlobalVolume() {
    int32_t hundredths = 0;
    if (!win32::succeeded(primary_->GetVolume(&hundredths))) {
        return 1.0;
    }
    return hundredthsDbToVolume(hundredths);
}

void DirectSoundDevice::setGlobalVolume(double volume) {
    // Written as a negated range because NaN fails both comparisons and is thus refused too.
    if (!(volume >= 0 && volume <= 1)) {
        throw std::invalid_argument("Volume must be between 0.0 and 1.0");
    }
    const int32_t hundredths = volumeToHundredthsDb(volume);
    const win32::HRESULT result = primary_->SetVolume(hundredths);
    if (!win32::succeeded(result)) {
        logf(logger, log::Warning, "Failed to set primary buffer volume to %f (%d): 0x%x", volume,
             hundredths, hex(result));
        throw std::runtime_error("Failed to set primary buffer volume");
    }
}

}  // namespace quorvel
