/*
 * Rejects a recording's figures before they are played, testing the picture count, then the rate,
 * then the pause, and throws at the first that fails.
 */
#include "tests/support/device/recorded_timeline.h"

#include <stdexcept>
#include <string>

namespace quorvel::testing::device {

void RecordedTimeline::check() const {
    if (pictures == 0 || pictures > kMaxPictures) {
        throw std::invalid_argument("a recorded timeline holds 1 to " +
                                    std::to_string(kMaxPictures) + " pictures, not " +
                                    std::to_string(pictures));
    }
    if (picturesPerSecond == 0 || picturesPerSecond > 1'000'000) {
        throw std::invalid_argument("a recorded timeline needs a picture rate of 1 to 1000000");
    }
    // One picture lasts 1000000 / rate microseconds, rounded down: 40000 at 25 per second. The
    // division relies on the rate of zero being refused above.
    if (gapAfter > 0 && gapLength.count() < 1'000'000 / picturesPerSecond) {
        throw std::invalid_argument("a recorded pause is at least one picture long");
    }
}

}  // namespace quorvel::testing::device
