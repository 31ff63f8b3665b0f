#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs
# each for a bounded time from its seed corpus in tests/fuzz/corpus/<target>,
# $JOBS targets at a time (default 2: one per core here; each target runs
# single-threaded for its whole time). New inputs go to
# build/fuzzers/corpus/<target>, findings to build/fuzzers/findings/<target>.
#
# Usage: scripts/fuzz.sh [seconds per target (default 60)] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${JOBS:-2}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j"$jobs"

bin=build/fuzzers/tests/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x -printf '%f\n' | sort)
fi

# One target: its summary is printed in one write when it ends, so the
# lines of targets running side by side do not interleave.
fuzz_one() {
  local t="$1" seconds="$2" bin="$3"
  local work="build/fuzzers/corpus/$t" findings="build/fuzzers/findings/$t"
  local seeds="tests/fuzz/corpus/$t" log="build/fuzzers/$t.log"
  local status=0 summary
  mkdir -p "$work" "$findings"
  "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1 || status=$?
  summary="== $t: ${seconds}s"$'\n'
  if [ "$status" -ne 0 ]; then
    summary+="!! $t found a fault; see $log and $findings/"$'\n'
  fi
  summary+="$(grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" | sed 's/^/   /')"
  printf '%s\n' "${summary%$'\n'}"
  return "$status"
}
export -f fuzz_one

# xargs exits non-zero when any target found a fault.
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'fuzz_one "$@"' _ {} "$seconds" "$bin"
