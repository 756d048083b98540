#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "playback/render/testing/recording_renderer.h"

namespace quorvel::testing {

// What a renderer took, reduced to what tests compare: `time` is the frame's time
// for a frame and the next time for a status entry.
struct RenderedEntry {
    bool hasFrame = false;
    Time time;
    mediastat::MediaStatus status = mediastat::Idle;
    streamerror::StreamError error = streamerror::NoError;
    bool immediate = false;
    bool operator==(const RenderedEntry&) const = default;

    static RenderedEntry frame(const Time& time, bool immediate = false);
    static RenderedEntry noMedia(const Time& nextTime, bool immediate = false);
    static RenderedEntry failure(streamerror::StreamError error, bool immediate = false);
};

std::ostream& operator<<(std::ostream& out, const RenderedEntry& entry);

// The elements the renderer took, in order.
std::vector<RenderedEntry> renderedBy(const RecordingRenderer& renderer);

}  // namespace quorvel::testing
