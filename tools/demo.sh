#!/usr/bin/env bash
# The engine's main job: build it (tools/build.sh installs what it needs), then run
# the managed demo host on Mono against four simulated cameras. Arguments go to the
# demo host (--output DIR, --seconds N, --simulator PATH; --help lists them); its
# exit status is the demo's.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/build.sh
exec env LD_LIBRARY_PATH=build/default/bridge mono build/default/bridge/TarvoDemoHost.exe "$@"
