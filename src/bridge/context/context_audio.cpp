/*
 * Creates a hidden window and a sound device on its handle; if either step throws a standard
 * exception, the context simply has no device.
 */
#include "bridge/context/context_audio.h"

#include <exception>

#include "bridge/context/dummy_window.h"
#include "present/audio/direct_sound_device.h"

namespace quorvel {

ContextAudio::ContextAudio(int windowSize) {
    try {
        window_ = std::make_unique<DummyWindow>(windowSize, windowSize);
        device_ = DirectSoundDevice::create(window_->handle());
    } catch (const std::exception&) {
        device_.reset();
    }
}

ContextAudio::~ContextAudio() {
    // The device uses the window's handle, so it is released first.
    device_.reset();
    window_.reset();
}

}  // namespace quorvel
