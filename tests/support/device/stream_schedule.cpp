/*
 * Produces a stream's samples by merging two sources, one of pictures and one of audio pieces,
 * each a function from a running index to a Slot or to nothing. The finite and looping forms
 * compute slots on demand; the recorded forms first lay out the whole recording, find a key
 * picture in it and hand on the slots from there. next() picks the earlier source by send time and
 * finishes all NAL units of a picture before it looks at either source again. Send times set the
 * order, while samples carry display times.
 */
#include "tests/support/device/stream_schedule.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel::testing::device {

namespace {

using Slot = StreamSchedule::Slot;
using Direction = StreamSchedule::Direction;

constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr int64_t kPieceMicroseconds = SimulatedMedia::kAudioSampleMs * 1000;

// Works in 64 bits and rounds down: 40,000 microseconds at 90,000 Hz are 3,600 ticks.
uint32_t ticks(int64_t since, uint32_t rate) {
    // Media timestamps wrap at 2^32.
    return static_cast<uint32_t>(since * rate / kMicrosecondsPerSecond);
}

// Uses the timeline's whole-number rate, which must not be 0; the once and live forms use the
// media's own pictureOffset instead.
int64_t pictureOffset(int64_t index, uint32_t picturesPerSecond) {
    return index * kMicrosecondsPerSecond / picturesPerSecond;
}

// The n-th picture of the file played from `start` at the file's rate, which is
// the file's `piece`-th picture.
Slot pictureSlot(const SimulatedMedia& media, size_t n, size_t piece, int64_t start) {
    // `n` keeps counting across loops while `piece` stays within the file. At 25 a second, n = 2
    // with a display shift of -1 goes out at 80,000 microseconds after `start` and is shown at
    // 40,000.
    const auto sent = static_cast<int64_t>(n);
    return Slot{piece, start + media.pictureOffset(sent), media.pictureIsKey(piece),
                start + media.pictureOffset(sent + media.pictureDisplayShift(piece))};
}

// The pictures of a recording with their times, and the audio recorded with them.
struct Recording {
    // Both lists are in rising order of `time`, which the binary searches below depend on.
    std::vector<Slot> pictures;
    std::vector<Slot> pieces;
    int64_t picturePeriod = 0;
};

// One stretch without a pause: `count` pictures from `from`, the file from its
// start, and audio over the same span.
void recordRun(const SimulatedMedia& media, bool audio, const RecordedTimeline& timeline,
               size_t count, int64_t from, Recording& recording) {
    for (size_t i = 0; i < count; ++i) {
        // The file repeats when the run is longer than it, at the timeline's rate and not the
        // file's.
        const size_t piece = i % media.pictureCount();
        const auto shownAs = static_cast<int64_t>(i) + media.pictureDisplayShift(piece);
        recording.pictures.push_back(Slot{
            piece, from + pictureOffset(static_cast<int64_t>(i), timeline.picturesPerSecond),
            media.pictureIsKey(piece), from + pictureOffset(shownAs, timeline.picturesPerSecond)});
    }
    // The end is where the next picture would have gone out. Ten pictures at 25 a second end at
    // 400,000 microseconds and get 20 audio pieces, the last at 380,000.
    const int64_t end =
        from + pictureOffset(static_cast<int64_t>(count), timeline.picturesPerSecond);
    // With `audio` false the body never runs, which also keeps the modulo from dividing by a zero
    // piece count.
    for (size_t j = 0; audio && from + static_cast<int64_t>(j) * kPieceMicroseconds < end; ++j) {
        const int64_t time = from + static_cast<int64_t>(j) * kPieceMicroseconds;
        recording.pieces.push_back(Slot{j % media.audioChunkCount(), time, true, time});
    }
}

Recording record(const SimulatedMedia& media, const MediaLayout& layout,
                 const RecordedTimeline& timeline) {
    Recording recording;
    recording.picturePeriod = kMicrosecondsPerSecond / timeline.picturesPerSecond;
    // Without pictures there is no key picture to start from, so the recording stays empty, audio
    // included.
    if (!layout.video || !media.hasVideo()) {
        return recording;
    }
    const bool audio = layout.audio && media.hasAudio();
    // A gap before the first picture or after the last one is no pause, and everything is then a
    // single run.
    const bool paused = timeline.gapAfter > 0 && timeline.gapAfter < timeline.pictures;
    const size_t before = paused ? timeline.gapAfter : timeline.pictures;
    recordRun(media, audio, timeline, before, timeline.begin, recording);
    if (paused) {
        // The gap counts from the time of the last picture before it, not from that picture's end,
        // so it takes the place of one picture period.
        const int64_t resume = recording.pictures.back().time + timeline.gapLength.count();
        recordRun(media, audio, timeline, timeline.pictures - before, resume, recording);
    }
    return recording;
}

// The last key picture at or before `time` among the first `below`.
std::optional<size_t> lastKeyAtOrBefore(const std::vector<Slot>& pictures, int64_t time,
                                        size_t below) {
    // `i` is one above the index looked at, so the unsigned counter can stop at 0 without
    // wrapping. `below` itself is excluded.
    for (size_t i = std::min(below, pictures.size()); i > 0; --i) {
        if (pictures[i - 1].key && pictures[i - 1].time <= time) {
            return i - 1;
        }
    }
    return std::nullopt;
}

// The first key picture at or after `time` from index `from` on.
std::optional<size_t> firstKeyFrom(const std::vector<Slot>& pictures, int64_t time, size_t from) {
    for (size_t i = from; i < pictures.size(); ++i) {
        if (pictures[i].key && pictures[i].time >= time) {
            return i;
        }
    }
    return std::nullopt;
}

// True when a picture was recorded at `time`: it falls within a picture's span,
// not in the pause and not before or after the data.
bool recordedAt(const Recording& recording, int64_t time) {
    // The candidate is the last picture at or before `time`. With pictures at 0 and 40,000 and
    // then a pause, 70,000 is recorded and 90,000 is not, as the span ends at 80,000. The begin
    // check has to come first, because there is nothing before the first picture.
    const auto after = std::upper_bound(recording.pictures.begin(), recording.pictures.end(), time,
                                        [](int64_t t, const Slot& slot) { return t < slot.time; });
    return after != recording.pictures.begin() &&
           time < std::prev(after)->time + recording.picturePeriod;
}

// Searching backwards accepts a time in the pause or past the end and takes the last key picture
// before it.
std::optional<size_t> startPicture(const Recording& recording, int64_t from, Direction search) {
    const auto& pictures = recording.pictures;
    if (search == Direction::Backwards) {
        return lastKeyAtOrBefore(pictures, from, pictures.size());
    }
    // Playback can only begin at a key picture, so a time within the data steps back to one. If
    // none precedes it, the search goes on forwards.
    if (recordedAt(recording, from)) {
        if (const auto key = lastKeyAtOrBefore(pictures, from, pictures.size())) {
            return key;
        }
    }
    return firstKeyFrom(pictures, from, 0);
}

// The slots of `slots` from `first` on.
std::function<std::optional<Slot>(size_t)> slotsFrom(std::vector<Slot> slots, size_t first) {
    // The function owns the slots, so they outlive the local recording they came from, and copies
    // of the function share one list.
    auto held = std::make_shared<const std::vector<Slot>>(std::move(slots));
    return [held, first](size_t n) -> std::optional<Slot> {
        if (first + n >= held->size()) {
            return std::nullopt;
        }
        return (*held)[first + n];
    };
}

}  // namespace

StreamSchedule::StreamSchedule(const SimulatedMedia& media, const MediaLayout& layout,
                               int64_t origin, Slots pictures, Slots pieces)
    : media_(&media),
      layout_(layout),
      origin_(origin),
      pictures_(std::move(pictures)),
      pieces_(std::move(pieces)) {}

StreamSchedule StreamSchedule::once(const SimulatedMedia& media, const MediaLayout& layout) {
    // A track that is switched off counts as zero slots, so its source is empty from the first
    // call.
    const size_t pictureCount = layout.video ? media.pictureCount() : 0;
    const size_t pieceCount = layout.audio ? media.audioChunkCount() : 0;
    const int64_t start = layout.startTime;
    return StreamSchedule(
        media, layout, start,
        [&media, pictureCount, start](size_t n) -> std::optional<Slot> {
            if (n >= pictureCount) {
                return std::nullopt;
            }
            return pictureSlot(media, n, n, start);
        },
        [pieceCount, start](size_t n) -> std::optional<Slot> {
            if (n >= pieceCount) {
                return std::nullopt;
            }
            const int64_t time = start + static_cast<int64_t>(n) * kPieceMicroseconds;
            return Slot{n, time, true, time};
        });
}

StreamSchedule StreamSchedule::live(const SimulatedMedia& media, const MediaLayout& layout,
                                    int64_t start) {
    // The modulo below needs a non-zero count, so a track with no content has to be ruled out
    // here.
    const bool video = layout.video && media.hasVideo();
    const bool audio = layout.audio && media.hasAudio();
    return StreamSchedule(
        media, layout, start,
        [&media, video, start](size_t n) -> std::optional<Slot> {
            if (!video) {
                return std::nullopt;
            }
            // Only the piece wraps: for a file of 13 pictures at 25 a second, n = 13 is piece 0
            // again, sent 520,000 microseconds after the start. Audio wraps at its own count,
            // independently of the pictures.
            return pictureSlot(media, n, n % media.pictureCount(), start);
        },
        [&media, audio, start](size_t n) -> std::optional<Slot> {
            if (!audio) {
                return std::nullopt;
            }
            const int64_t time = start + static_cast<int64_t>(n) * kPieceMicroseconds;
            return Slot{n % media.audioChunkCount(), time, true, time};
        });
}

std::optional<StreamSchedule> StreamSchedule::recorded(const SimulatedMedia& media,
                                                       const MediaLayout& layout,
                                                       const RecordedTimeline& timeline,
                                                       int64_t from, Direction search) {
    Recording recording = record(media, layout, timeline);
    const auto first = startPicture(recording, from, search);
    if (!first) {
        return std::nullopt;
    }
    // Copied out before the picture list is moved away below.
    const int64_t startTime = recording.pictures[*first].time;
    // Audio begins with the first piece at or after the key picture. For one at 333,333
    // microseconds into a single run the piece at 320,000 is skipped and index 17, at 340,000,
    // comes first.
    const auto firstPiece = static_cast<size_t>(
        std::lower_bound(recording.pieces.begin(), recording.pieces.end(), startTime,
                         [](const Slot& slot, int64_t t) { return slot.time < t; }) -
        recording.pieces.begin());
    // The origin is the recording's begin and not the picture found, so the first timestamp tells
    // the position: a key picture shown 400,000 microseconds in has timestamp 36,000.
    return StreamSchedule(media, layout, timeline.begin,
                          slotsFrom(std::move(recording.pictures), *first),
                          slotsFrom(std::move(recording.pieces), firstPiece));
}

std::optional<StreamSchedule> StreamSchedule::keyPictures(const SimulatedMedia& media,
                                                          const MediaLayout& layout,
                                                          const RecordedTimeline& timeline,
                                                          int64_t from, Direction direction,
                                                          std::chrono::microseconds interval) {
    MediaLayout videoOnly = layout;
    videoOnly.audio = false;
    const Recording recording = record(media, videoOnly, timeline);
    const auto& pictures = recording.pictures;
    std::optional<size_t> next = startPicture(recording, from, direction);
    if (!next) {
        return std::nullopt;
    }
    std::vector<Slot> chosen;
    // Both searches leave out the current index, so the loop moves on and ends even with an
    // interval of 0. With key pictures every 400 ms and an interval of 1 s, it takes those at 0,
    // 1.2 and 2.4 s.
    while (next) {
        const Slot& picture = pictures[*next];
        chosen.push_back(picture);
        next = direction == Direction::Forwards
                   ? firstKeyFrom(pictures, picture.time + interval.count(), *next + 1)
                   : lastKeyAtOrBefore(pictures, picture.time - interval.count(), *next);
    }
    // Going backwards the slot times fall, which next() can take because there is no audio to
    // merge with.
    return StreamSchedule(media, videoOnly, timeline.begin, slotsFrom(std::move(chosen), 0),
                          [](size_t) -> std::optional<Slot> { return std::nullopt; });
}

std::optional<Sample> StreamSchedule::next() {
    // The remaining units of a picture go first, so audio never lands between two NAL units of one
    // picture.
    if (picture_ && nextUnit_ < media_->pictureUnits(picture_->piece).size()) {
        return videoSample();
    }
    picture_.reset();
    // Both sources are only peeked at. The index moves for the chosen one alone, and the other
    // gives the same slot on the next call.
    const std::optional<Slot> picture = pictures_(nextPicture_);
    const std::optional<Slot> piece = pieces_(nextPiece_);
    // The strict comparison lets the picture go first at equal times.
    if (piece && (!picture || piece->time < picture->time)) {
        ++nextPiece_;
        return audioSample(*piece);
    }
    if (!picture) {
        return std::nullopt;
    }
    ++nextPicture_;
    // videoSample() reads both fields, so they must be set before the call.
    picture_ = picture;
    nextUnit_ = 0;
    return videoSample();
}

// Needs `picture_` set and `nextUnit_` within its units; next() sees to both.
Sample StreamSchedule::videoSample() {
    const std::vector<Bytes>& units = media_->pictureUnits(picture_->piece);
    Sample sample;
    sample.trackId = layout_.videoTrackId;
    sample.clean = picture_->key;
    sample.frameEnd = nextUnit_ + 1 == units.size();
    const int64_t shown = picture_->shown;
    // Every unit of a picture gets the same timestamp, taken from the display time, so it can step
    // back from one picture to the next when there are B-frames.
    sample.mediaTimestamp = ticks(shown - origin_, SimulatedMedia::kVideoClockRate);
    sample.time = shown;
    sample.payload = units[nextUnit_];
    ++nextUnit_;
    return sample;
}

Sample StreamSchedule::audioSample(const Slot& piece) const {
    Sample sample;
    sample.trackId = layout_.audioTrackId;
    sample.clean = true;
    // Counts in the audio's own rate: at 8,000 Hz each 20 ms piece adds 160.
    sample.mediaTimestamp = ticks(piece.time - origin_, media_->audioRate());
    sample.time = piece.time;
    sample.payload = media_->audioChunk(piece.piece);
    return sample;
}

}  // namespace quorvel::testing::device
