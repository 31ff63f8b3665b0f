#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs
# each for a bounded time, one after the other, from its seed corpus in
# tests/fuzz/corpus/<target>. New inputs go to build/fuzzers/corpus/<target>,
# findings to build/fuzzers/findings/<target>.
#
# Usage: scripts/fuzz.sh [seconds per target (default 60)] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j"${JOBS:-2}"

bin=build/fuzzers/tests/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x -printf '%f\n' | sort)
fi

status=0
for t in "${targets[@]}"; do
  work="build/fuzzers/corpus/$t"
  findings="build/fuzzers/findings/$t"
  mkdir -p "$work" "$findings"
  seeds="tests/fuzz/corpus/$t"
  echo "== $t: ${seconds}s"
  log="build/fuzzers/$t.log"
  if ! "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1; then
    echo "!! $t found a fault; see $log and $findings/"
    status=1
  fi
  grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" | sed 's/^/   /'
done
exit $status
