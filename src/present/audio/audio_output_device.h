#pragma once

#include <cstdint>

#include "foundation/base/time.h"

namespace quorvel {

class AudioInputStream;

// One stream's audio output. Used on the reactor thread only.
class AudioOutputDevice {
public:
    virtual ~AudioOutputDevice() = default;
    // Prepares the device for this format (stopping it first when the format
    // changes). Throws std::runtime_error when the device cannot take it.
    virtual void configure(int sampleRate, int channels, int bytesPerSample) = 0;
    // Whether the device plays frames of this media-frame format.
    virtual bool supportsFormat(int format) = 0;
    // `stream` is not owned; it must stay valid while the device may read it, and
    // the device never calls it after stop().
    virtual void setInputStream(AudioInputStream* stream) = 0;
    // Throws std::logic_error before configure() or without an input stream.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Sample frames played since the device was last stopped or configured.
    virtual uint64_t getPlayPosition() = 0;
    // How long a sample takes from the device's buffer to the speaker.
    virtual Duration getLatency() = 0;
};

}  // namespace quorvel
