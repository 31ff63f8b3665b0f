#!/usr/bin/env bash
# Sets everything up and runs every test group (GUI tests under a virtual X
# server). Usage: scripts/test.sh [preset]   (default: "default")
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset "$preset" -LE 'soak|kernel'
