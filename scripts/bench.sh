#!/usr/bin/env bash
# Builds and runs the benchmarks (preset "default") and prints their figures
# against the targets, with the machine they ran on.
# Usage: scripts/bench.sh [extra Google Benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/default}"

cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target bench -j"${JOBS:-2}" >/dev/null
json="$build/bench.json"
"$build/tests/bench/bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >/dev/null

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores," \
  "$(free -g | awk '/Mem:/{print $2}') GB, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
# name -> (target in GB/s or None, what it measures)
targets = {
    "Crc16/65536": (2.0, "Crc16 over 64 KiB"),
    "Crc16/1024": (None, "Crc16 over 1 KiB"),
    "Crc16Bitwise/65536": (None, "Crc16, bitwise reference"),
    "Sum16/65536": (None, "Sum16 over 64 KiB"),
    "BuildXfrData64K": (None, "build a 65,558-byte CReqXfrData frame"),
    "ProcessFrameXfrData64K": (None, "ProcessFrame + dispatch of that frame"),
}
print(f"{'benchmark':<40} {'GB/s':>8} {'us/op':>8} {'target':>8}  result")
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    target, what = targets.get(name, (None, name))
    gbs = b.get("bytes_per_second", 0) / 1e9
    us = b["cpu_time"] / 1e3 if b["time_unit"] == "ns" else b["cpu_time"]
    verdict = "" if target is None else ("met" if gbs >= target else "MISSED")
    tgt = f">= {target}" if target else ""
    print(f"{what:<40} {gbs:>8.2f} {us:>8.2f} {tgt:>8}  {verdict}")
print("(CPU time per operation; the median of 3 repetitions.)")
PY
