#pragma once

#include "tools/player/player_options.h"

namespace quorvel {

// Plays the cameras the options ask for on one reactor, decoding on a thread pool,
// against the built-in device simulator (its media made with the ffmpeg CLI in a
// temporary directory) or a device; prints the report once a second on standard
// output and the summary at the end. Returns 0 when every camera showed frames,
// else 1. Throws std::runtime_error when it cannot set up (no ffmpeg, no PNG).
int runPlayer(const PlayerOptions& options);

}  // namespace quorvel
