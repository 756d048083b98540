#pragma once

#include <memory>

namespace quorvel {

class DirectSoundDevice;
class DummyWindow;

// The sound device of a context on its own hidden window, or none. The window goes
// after the device it was made for.
class ContextAudio {
public:
    // Swallows every failure (window class, window, device, co-operative level,
    // primary buffer): the context then works without audio and nothing is reported.
    explicit ContextAudio(int windowSize);
    ~ContextAudio();
    ContextAudio(const ContextAudio&) = delete;
    ContextAudio& operator=(const ContextAudio&) = delete;

    // Empty when there is no audio.
    const std::shared_ptr<DirectSoundDevice>& device() const { return device_; }

private:
    std::unique_ptr<DummyWindow> window_;
    std::shared_ptr<DirectSoundDevice> device_;
};

}  // namespace quorvel
