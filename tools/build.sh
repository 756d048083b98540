#!/usr/bin/env bash
# The engine's main job for now: install what it needs and build it (default preset).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/install-deps.sh
cmake --preset default
cmake --build --preset default
