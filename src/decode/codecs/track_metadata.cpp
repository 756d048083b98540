/*
 * Hands out one shared empty description, created on the first call.
 */
#include "decode/codecs/track_metadata.h"

namespace quorvel::media {

const std::shared_ptr<const TrackMetadata>& emptyMetadata() {
    static const std::shared_ptr<const TrackMetadata> empty = std::make_shared<TrackMetadata>();
    return empty;
}

}  // namespace quorvel::media
