/*
 * Formats a track's name, stream and media type, such as "cam1 (7/video)".
 */
#include "playback/timing/track_tag.h"

#include "foundation/log/logger.h"

namespace quorvel {

std::string trackTag(const std::string& name, uint64_t streamId, mtype::MediaType key) {
    return log::formatText("%s (%u/%s)", name, streamId, key);
}

}  // namespace quorvel
