#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

// A gap, an end of stream or a stream error waiting for the pictures decoded
// before it. A gap is present when gapTo is set. Markers that arrive with no
// sample between them share one; of those, the gap acts before the end of stream
// before the error, and only one acts.
struct StreamMarker {
    Time gapFrom;
    Time gapTo;
    bool endOfStream = false;
    streamerror::StreamError error = streamerror::NoError;
};

// The samples of one track queued for decoding whose pictures have not been
// handled yet, in decode order, and the markers waiting behind them.
//
// Pictures come out of a decoder in display order, which is not decode order once
// a stream reorders (P B B): a marker is due only when every picture decoded
// before it is handled, not when the newest one is. A picture retires its own
// entry and the older entries that now can no longer come out: those before it in
// display order (the decoder dropped or swallowed them). Entries that never meet
// a picture are bounded, so a track that gives none cannot grow the list.
class PendingSamples {
public:
    // Pictures outstanding at most: far beyond what a decoder holds back for
    // reordering. The oldest entry goes when a new one would pass the bound.
    static constexpr std::size_t kMaxPictures = 64;

    // A sample was queued for decoding. Units of one picture (same time, in a
    // row, no marker between them) share an entry. True exactly once per run of kMaxPictures pictures
    // queued without a picture coming out: the track gives none.
    bool addSample(const Time& time);
    // A picture came out of the decoder, whether or not it is offered.
    void pictureDecoded();
    // The picture of `time` was handled: its entry retires with those it
    // supersedes.
    void pictureHandled(const Time& time);
    // The decoder has given every picture it will: the samples still pending give
    // none, and every marker is due.
    void flushed();

    void addGap(const Time& from, const Time& to);
    void addEndOfStream();
    void addError(streamerror::StreamError error);
    // The oldest marker with no pending picture before it, or none.
    std::optional<StreamMarker> takeDue();

    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        uint64_t position = 0;
        Time time;
    };
    struct Waiting {
        // The position of the newest entry queued before the marker; 0 for none.
        uint64_t after = 0;
        StreamMarker marker;
    };

    StreamMarker& newMarker();
    bool isBefore(const Time& a, const Time& b) const;

    std::deque<Entry> entries_;
    std::deque<Waiting> markers_;
    uint64_t lastPosition_ = 0;
    std::size_t withoutPicture_ = 0;
    // Display direction, learnt from the pictures handled: a backwards stream
    // shows ever earlier times.
    Time lastHandled_;
    bool backwards_ = false;
};

}  // namespace quorvel
