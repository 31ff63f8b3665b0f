#!/usr/bin/env bash
# The checks beside the ordinary test run, each timed:
#   1. the whole suite under ASan + UBSan (preset "asan"; GUI tests under Xvfb);
#   2. the e2e and USB-layer tests under TSan (preset "tsan");
#   3. every fuzz target for a bounded time (preset "fuzz").
# Usage: scripts/ci-extra.sh [seconds per fuzz target (default 60)]
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds="${1:-60}"
jobs="${JOBS:-2}"
declare -a report

timed() {
  local name="$1"
  shift
  local start=$SECONDS
  "$@"
  report+=("$(printf '%-34s %5ds' "$name" $((SECONDS - start)))")
}

timed "asan: configure + build" bash -c "cmake --preset asan >/dev/null && cmake --build --preset asan -j$jobs"
timed "asan: whole suite" xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset asan -LE 'soak|kernel' -j"$jobs"

# The whole update headless (label e2e, the terminal mode's process tests
# included), the USB layer and what it stands on (the usb, usbport, driver
# and compat tests), and the libusb backend's own (label usb: libusb's event
# thread behind umockdev's emulated usbfs, the whole update over it
# included). Suppressions name libraries only (tests/tsan.supp,
# tests/usb/tsan.supp).
tsan_tests='^(usb|usbport|driver|compat)_'
timed "tsan: configure + build" bash -c "cmake --preset tsan >/dev/null && cmake --build --preset tsan -j$jobs"
timed "tsan: e2e + USB layer + libusb" bash -c \
  "ctest --preset tsan -L e2e -LE soak -j$jobs &&
   ctest --preset tsan -R '$tsan_tests' -LE soak &&
   ctest --preset tsan -L usb -LE soak"

timed "fuzz: build + ${fuzz_seconds}s per target" scripts/fuzz.sh "$fuzz_seconds"

printf '%s\n' "${report[@]}"
