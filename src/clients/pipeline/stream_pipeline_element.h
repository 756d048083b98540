#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "clients/pipeline/track_metadata.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/buffers/data_pipeline.h"
#include "foundation/buffers/media_sample.h"

// What travels between the stages of the media pipeline, one value at a time.
// Copies share the sample and the metadata; no payload is ever copied.
namespace quorvel {

namespace streamevent {
// Producers send 1 to 3; consumers ignore types they do not handle.
enum StreamEventType : int32_t { NewSection = 1, EndOfStream = 2, Error = 3 };
}  // namespace streamevent

// A media sample, a new track description, or both.
struct MediaStreamElement {
    // Set only on the element that introduces a track or changes its description.
    std::shared_ptr<const TrackMetadata> metadata;
    MediaSamplePtr sample;
    // The producer's running number, copied along without meaning downstream;
    // 0 on elements that carry only metadata.
    uint64_t sequenceNumber = 0;
};

// A hole in the media timeline between two consecutive video samples; in reverse
// playback `from` is the later time.
struct StreamGapInfo {
    Time from;
    Time to;
};

struct StreamEvent {
    streamevent::StreamEventType type = streamevent::NewSection;
    // Meaningful only for Error.
    streamerror::StreamError error = streamerror::NoError;
};

// Whether the device says the stream is live; liveTime is 0 when it sent none.
struct LiveStatus {
    bool isLive = false;
    Time liveTime;
};

// Visitors and copies switch on the index, so the order of the alternatives is
// fixed. A default value is the null element.
using StreamPipelineElement =
    std::variant<MediaStreamElement, StreamGapInfo, StreamEvent, LiveStatus>;

// "Nothing": a media element with neither metadata nor sample, whatever its
// sequence number. An empty sink slot holds it and it may never be sent.
inline bool isNullElement(const StreamPipelineElement& element) {
    const auto* media = std::get_if<MediaStreamElement>(&element);
    return media != nullptr && !media->metadata && !media->sample;
}

using StreamPipelineSource = DataSourceImpl<StreamPipelineElement>;
using StreamPipelineSink = DataSinkImpl<StreamPipelineElement>;

}  // namespace quorvel
