#pragma once

#include <cstdint>

#include "foundation/buffers/media_sample.h"

namespace quorvel {

// The average bit rate and frame rate of one track as it is fed to its decoder,
// measured in the track's own media timestamps over windows of two seconds of
// media time, so the figures describe the stream and not the network or the
// playback speed. Owned by the track's render controller; reactor thread (the
// host reads it under the reactor lock).
class StreamStats {
public:
    // Ticks per second of the track's media timestamps; 0 switches the meter off.
    // A new rate starts over from zero, the same rate changes nothing.
    void setClockRate(uint64_t rate);
    // Counts one sample the decoder accepted. A timestamp that goes backwards or
    // jumps more than three windows ahead restarts the window and keeps the last
    // averages until the next window closes.
    void addSample(MediaSamplePtr sample);

    // Over the last completed window; 0 until one has closed.
    double getAvgBitRate() const { return avgBitRate_; }
    double getAvgFrameRate() const { return avgFrameRate_; }

private:
    static constexpr uint64_t kWindowSeconds = 2;
    static constexpr uint64_t kRestartWindows = 3;

    void startWindow(uint32_t timestamp);

    double avgBitRate_ = 0;
    double avgFrameRate_ = 0;
    uint64_t bitCount_ = 0;
    uint64_t clockRate_ = 0;
    uint64_t frameCount_ = 0;
    uint32_t windowStart_ = 0;
    uint64_t windowLength_ = 0;
    bool started_ = false;
};

}  // namespace quorvel
