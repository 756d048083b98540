/*
 * Keeps running counts of bits and frames. A frame end at or past the window's end turns them into
 * rates, and startWindow then clears them before the closing sample is counted, so that sample
 * belongs to the next window.
 */
#include "playback/render/stream_stats.h"

namespace quorvel {

void StreamStats::setClockRate(uint64_t rate) {
    if (rate == clockRate_) {
        return;
    }
    *this = StreamStats();
    // The fresh object also zeroes the averages and the rate, so the new rate can only be stored
    // after it. A rate of 90000 gives a window of 180000 ticks.
    clockRate_ = rate;
    windowLength_ = kWindowSeconds * rate;
}

void StreamStats::addSample(MediaSamplePtr sample) {
    if (clockRate_ == 0) {
        return;
    }
    const uint32_t timestamp = sample->info.sampleNumber;
    const bool frameEnd = sample->info.frameEnd;
    const uint64_t start = windowStart_;
    if (!started_ || timestamp < start || timestamp > start + kRestartWindows * windowLength_) {
        started_ = true;
        startWindow(timestamp);
    } else if (timestamp >= start + windowLength_ && frameEnd) {
        const double elapsed =
            static_cast<double>(static_cast<uint32_t>(timestamp - windowStart_)) /
            static_cast<double>(clockRate_);
        avgBitRate_ = static_cast<double>(bitCount_) / elapsed;
        avgFrameRate_ = static_cast<double>(frameCount_) / elapsed;
        startWindow(timestamp);
    }
    bitCount_ += 8 * sample->data.size();
    if (frameEnd) {
        ++frameCount_;
    }
}

void StreamStats::startWindow(uint32_t timestamp) {
    frameCount_ = 0;
    bitCount_ = 0;
    windowStart_ = timestamp;
}

}  // namespace quorvel
