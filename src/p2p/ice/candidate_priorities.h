#pragma once

#include <string>

#include "p2p/ice/check_list.h"

namespace quorvel::ice {

// Base64 of SHA-1 over the base's IP bytes, the STUN server's IP bytes (when set)
// and the type as 4 little-endian bytes: candidates that share all three share a
// foundation. Ports never enter it.
std::string computeFoundation(const Candidate& candidate);

// Host candidates get local preferences 0xFFFF, 0xFFFE, ... by first appearance of
// their address; every candidate then takes its base's preference into
// typePreference << 24 | localPreference << 8 | 1.
void assignPriorities(CandidateList& candidates);

}  // namespace quorvel::ice
