#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/media_types.h"

namespace quorvel {

// The log prefix of one track's timing reporter: "name (streamId/mediaType)".
std::string trackTag(const std::string& name, uint64_t streamId, mtype::MediaType key);

}  // namespace quorvel
