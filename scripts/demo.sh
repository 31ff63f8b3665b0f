#!/usr/bin/env bash
# Sets everything up and starts the updater with a virtual instrument plugged in.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target tamby-update-demo
exec build/default/app/tamby-update-demo "$@"
