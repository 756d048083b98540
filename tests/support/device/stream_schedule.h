#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "tests/support/device/device_objects.h"
#include "tests/support/device/recorded_timeline.h"
#include "tests/support/device/simulated_media.h"

namespace quorvel::testing::device {

// The samples of one stream in the order a device sends them, made one at a time
// so that a live stream needs no end: the reference file once, the file looped
// live, a recording from the key picture a request finds, or a recording's key
// pictures at an interval. Pictures go out one NAL unit a sample, audio in 20 ms
// pieces, video first at equal times. Media timestamps count from the stream's
// origin (its start, or the recording's begin). Holds `media` by reference: it
// must outlive the schedule.
class StreamSchedule {
public:
    enum class Direction { Forwards, Backwards };

    // Every sample of the file once from layout.startTime, as
    // SimulatedMedia::samples gives them.
    static StreamSchedule once(const SimulatedMedia& media, const MediaLayout& layout);
    // The file looped without end from `start`, at the file's picture rate.
    static StreamSchedule live(const SimulatedMedia& media, const MediaLayout& layout,
                               int64_t start);
    // The recording played forwards from the key picture found for `from`:
    // searching forwards, the one at or before `from` when `from` lies in
    // recorded data and the first one after it otherwise; searching backwards, the
    // last one at or before `from`. Empty when there is none that way.
    static std::optional<StreamSchedule> recorded(const SimulatedMedia& media,
                                                  const MediaLayout& layout,
                                                  const RecordedTimeline& timeline, int64_t from,
                                                  Direction search);
    // Video only: the key picture found for `from` as above, then in `direction`
    // each next key picture at least `interval` from the one before (the
    // neighbouring one for 0). Empty when there is none that way.
    static std::optional<StreamSchedule> keyPictures(const SimulatedMedia& media,
                                                     const MediaLayout& layout,
                                                     const RecordedTimeline& timeline, int64_t from,
                                                     Direction direction,
                                                     std::chrono::microseconds interval);

    // The next sample; empty once the stream has no more.
    std::optional<Sample> next();

    // One picture or audio piece of the stream: which one of the file, when it
    // goes out and when it is shown (a picture its display shift of periods later).
    struct Slot {
        size_t piece = 0;
        int64_t time = 0;
        bool key = false;
        int64_t shown = 0;
    };

private:
    // The n-th picture or audio piece of the stream, empty past its last.
    using Slots = std::function<std::optional<Slot>(size_t)>;

    StreamSchedule(const SimulatedMedia& media, const MediaLayout& layout, int64_t origin,
                   Slots pictures, Slots pieces);

    Sample videoSample();
    Sample audioSample(const Slot& piece) const;

    const SimulatedMedia* media_;
    MediaLayout layout_;
    int64_t origin_;
    Slots pictures_;
    Slots pieces_;
    size_t nextPicture_ = 0;
    size_t nextPiece_ = 0;
    // The picture being sent and its next NAL unit.
    std::optional<Slot> picture_;
    size_t nextUnit_ = 0;
};

}  // namespace quorvel::testing::device
