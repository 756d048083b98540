#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel::testing::device {

// A recording that a simulated device plays back: pictures at a steady rate from
// `begin`, the reference file looped, at most one pause, and the end of the data
// after the last picture. Audio, when the stream carries it, is recorded
// alongside the pictures and pauses with them.
struct RecordedTimeline {
    // Bounds what a test can make the device hold in memory.
    static constexpr size_t kMaxPictures = 100'000;

    // Time of the first picture, microseconds since 1970-01-01 UTC.
    int64_t begin = 1'700'000'000'000'000;
    uint32_t picturesPerSecond = 25;
    // Pictures recorded in all.
    size_t pictures = 100;
    // Pictures before the pause; 0 records without one. The recording resumes
    // with the start of the reference file, so with a key picture.
    size_t gapAfter = 0;
    // From the last picture before the pause to the first after it. The engine
    // marks a gap from 5 s on.
    std::chrono::microseconds gapLength = std::chrono::seconds(6);

    // Throws std::invalid_argument when the timeline cannot be played: no
    // pictures, more than kMaxPictures, no rate, or a pause shorter than one
    // picture.
    void check() const;
};

}  // namespace quorvel::testing::device
