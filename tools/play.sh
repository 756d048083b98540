#!/usr/bin/env bash
# The engine's main job for now: build it (tools/build.sh installs what it needs),
# then play the built-in simulated cameras through it. Arguments go to the player
# (tarvo_player --help); without any it plays one camera for five seconds.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/build.sh
if [ "$#" -eq 0 ]; then
  set -- --seconds 5
fi
exec build/default/tools/player/tarvo_player "$@"
