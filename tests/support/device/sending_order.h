#pragma once

#include <cstdint>

#include "tests/support/device/simulated_media.h"

namespace quorvel::testing::device {

// Follows a stream a simulated device sent from the start of its file (once,
// live, or a recording from its first key picture) sample by sample, in the order
// the samples arrive, and gives each the time of its place in decode order. A
// device sends by that time, so it never goes back, while the times a picture
// is shown at do go back where B-frames follow the picture they precede.
class SendingOrder {
public:
    // `picturePeriod` 0 is the file's own.
    explicit SendingOrder(const SimulatedMedia& media, uint16_t videoTrackId = 1,
                          int64_t picturePeriod = 0)
        : media_(&media),
          videoTrackId_(videoTrackId),
          picturePeriod_(picturePeriod != 0 ? picturePeriod : media.picturePeriod()) {}

    // `time` is the sample's own, microseconds since 1970.
    int64_t sentAt(uint16_t trackId, int64_t time, bool frameEnd) {
        if (trackId != videoTrackId_) {
            return time;
        }
        const int64_t sent =
            time - media_->pictureDisplayShift(picture_ % media_->pictureCount()) * picturePeriod_;
        picture_ += frameEnd ? 1 : 0;
        return sent;
    }

private:
    const SimulatedMedia* media_;
    uint16_t videoTrackId_;
    int64_t picturePeriod_;
    size_t picture_ = 0;
};

}  // namespace quorvel::testing::device
