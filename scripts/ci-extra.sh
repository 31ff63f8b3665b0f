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

# The USB layer and what it stands on: the usb, usbport, driver and compat
# tests, and the libusb backend's own (label usb: libusb's event thread
# behind umockdev's emulated usbfs). The whole update over the usbfs
# (tamby_usbfs_tests) waits: at ThreadSanitizer's pace the testbed removes a
# rebooting instrument while libusb is inside an ioctl on it, and umockdev's
# preload library aborts on the closed socket (about one run in ten).
# The terminal mode's process tests wait too, and the replay's (the demo as a
# process): the logind client's GDBus threads live in GLib, which is not
# instrumented, and every run reports GLib's own allocations as races, which
# those tests read on stderr. The replay runs in one process in
# replay_e2e_tests, here.
tsan_tests='^(usb|usbport|driver|compat)_'
timed "tsan: configure + build" bash -c "cmake --preset tsan >/dev/null && cmake --build --preset tsan -j$jobs"
timed "tsan: e2e + USB layer + libusb" bash -c \
  "ctest --preset tsan -L e2e -LE soak -E '^(terminal_mode_tests|replay_tests)\$' &&
   ctest --preset tsan -R '$tsan_tests' -LE soak &&
   ctest --preset tsan -L usb -LE soak -E '^tamby_usbfs_tests\$'"

timed "fuzz: build + ${fuzz_seconds}s per target" scripts/fuzz.sh "$fuzz_seconds"

printf '%s\n' "${report[@]}"
