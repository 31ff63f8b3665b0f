#!/usr/bin/env bash
# Makes the captures that the replay tests play back: the demo of a build
# records them with --record, carrying a small OS image container (so that a
# whole update is a capture of some 40 kB) that mkimage writes beside them.
# Run it again, and commit what it wrote, when the program's requests change
# on purpose (the replay tests then say which request no longer matches).
#
# Usage: tests/replay/make_captures.sh [BUILD_DIR]   (default: build/default)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build/default}" && pwd)"
demo="$build/app/tamby-update-demo"

# The runs' support logs stay out of the user's.
state="$(mktemp -d)"
trap 'rm -rf "$state"' EXIT
export XDG_STATE_HOME="$state"

"$build/tools/mkimage" --size 16384 -o "$here/image.bin"
rm -f "$here/whole_update.pcap" "$here/refused_chunk.pcap"
"$demo" --cli --image "$here/image.bin" --record "$here/whole_update.pcap"
# The instrument refuses the second chunk: the run fails, as it should.
status=0
"$demo" --cli --image "$here/image.bin" --fault xfr-data#2:result=5 \
    --record "$here/refused_chunk.pcap" || status=$?
test "$status" -eq 1
chmod 0644 "$here/whole_update.pcap" "$here/refused_chunk.pcap"
ls -l "$here"/*.pcap "$here/image.bin"
