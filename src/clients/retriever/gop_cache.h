#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "foundation/base/time.h"
#include "foundation/buffers/media_sample.h"

namespace quorvel {

// The last seconds of a stream as whole GOPs, for a start near the present that
// needs nothing from the device. Every entry shares its sample; no payload is
// copied. The cache always begins with a video key frame (a clean sample of the
// video track) and holds the GOP of the newest sample plus the earlier GOPs that
// begin within `span` of it, as long as all of them fit `maxBytes`. A single GOP
// larger than `maxBytes` (a stream whose key frames are far apart or missing) is
// dropped whole, and caching begins again at the next key frame. Reactor thread only.
class GopCache {
public:
    struct Entry {
        MediaSamplePtr sample;
        uint64_t sequenceNumber = 0;
    };

    static constexpr Duration kDefaultSpan = Duration::seconds(30);
    // Room for 30 s of a high-rate 1080p stream.
    static constexpr uint64_t kDefaultMaxBytes = uint64_t{64} << 20;
    // What an entry costs beyond its payload, so that empty samples count too.
    static constexpr uint64_t kEntryOverheadBytes = 64;

    GopCache(Duration span, uint64_t maxBytes) : span_(span), maxBytes_(maxBytes) {}

    // Caches `sample` when it is a key frame of `videoTrackId` or the cache already
    // holds one; `logTag` begins the log lines.
    void add(const MediaSamplePtr& sample, uint64_t sequenceNumber, int32_t videoTrackId,
             const std::string& logTag);
    void clear();

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const Entry& at(size_t index) const { return entries_.at(index); }
    uint64_t gopCount() const { return gopCount_; }
    uint64_t bytes() const { return bytes_; }
    // The times of the first and the last entry; 0 when empty.
    Time firstTime() const;
    Time lastTime() const;
    // Where a start at `time` replays from: the last clean sample at or before it.
    // Nothing when the cache is empty, ends before `time` or has no clean sample
    // at or before it.
    std::optional<size_t> startIndex(const Time& time) const;

private:
    static uint64_t costOf(const MediaSamplePtr& sample);
    bool isKeyFrame(const MediaSamplePtr& sample) const;
    void dropOldestGop(const std::string& logTag);

    Duration span_;
    uint64_t maxBytes_;
    std::deque<Entry> entries_;
    uint64_t gopCount_ = 0;
    uint64_t bytes_ = 0;
    int32_t videoTrackId_ = 0;
};

}  // namespace quorvel
