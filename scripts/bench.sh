#!/usr/bin/env bash
# Builds and runs the benchmarks (preset "default") and prints their figures
# against the targets, with the machine they ran on: the hot paths (Google
# Benchmark), whole transfers against the virtual Tamby, and start-up under
# Xvfb against a bare dialog program.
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

echo
echo "Whole transfers of the default 6 MB container against the virtual Tamby (load $(cut -d' ' -f1-3 /proc/loadavg)):"
# Wake-up latencies on a shared or virtual machine vary from run to run: each
# scenario runs several times and the table shows the median run.
: >"$build/transfer.jsonl"
for _ in $(seq "${TRANSFER_RUNS:-5}"); do
  "$build/tests/bench/transfer_bench" >>"$build/transfer.jsonl"
done
echo "The GUI thread under the instrument's USB faults (load $(cut -d' ' -f1-3 /proc/loadavg)):"
"$build/tests/bench/stall_bench" "${PLUG_RUNS:-5}" >"$build/stall.jsonl"
python3 - "$build/stall.jsonl" <<'PY'
import json, sys
print(f"{'figure':<52} {'value':>14} {'target':>12}  result")
for r in map(json.loads, open(sys.argv[1])):
    if r["run"] == "plug_to_text":
        met = r["median_ms"] <= 400
        label = 'plug-in to "Your current OS is ...", median (ms)'
        print(f"{label:<52} {r['median_ms']:>14.0f} {'<= 400':>12}  {'met' if met else 'MISSED'}")
        spread = f"{r['min_ms']:.0f} - {r['max_ms']:.0f}"
        print(f"{'  range (ms)':<52} {spread:>14}")
        continue
    target = 60 if r["run"] == "normal" else 1000
    what = "longest GUI stall, " + ("whole update" if r["run"] == "normal" else r["fault"]) + " (ms)"
    met = r["stall_ms"] <= target
    print(f"{what:<52} {r['stall_ms']:>14.0f} {'<= ' + str(target):>12}  "
          f"{'met' if met else 'MISSED'}")
    print(f"  ends with: {r['text']}")
print("(A heartbeat every 5 ms on the event loop; a stall is how late it came. The host's")
print(" real timeouts: 500 ms for a control request, 5 s for a bulk-out transfer; replies")
print(" awaited for 2 s instead of 20.)")
PY
echo
echo "Start-up under Xvfb (load $(cut -d' ' -f1-3 /proc/loadavg)):"
xvfb-run -a python3 tests/bench/startup_bench.py "$build/tests/bench" "${STARTUP_RUNS:-7}" \
  >"$build/startup.json"
python3 - "$build/transfer.jsonl" "$build/startup.json" <<'PY'
import json, sys
# Per scenario, the run with the median of its main figure, and that figure's range.
by_name = {}
for r in map(json.loads, open(sys.argv[1])):
    by_name.setdefault(r["run"], []).append(r)
key = {"unlimited": "host_mb_s", "high": "efficiency", "full": "efficiency", "whole": "update_s"}
runs, spread = {}, {}
for name, rs in by_name.items():
    rs.sort(key=lambda r: r[key[name]])
    runs[name] = rs[len(rs) // 2]
    spread[name] = (rs[0][key[name]], rs[-1][key[name]], len(rs))
start = json.load(open(sys.argv[2]))

def row(what, value, target, met):
    verdict = "" if met is None else ("met" if met else "MISSED")
    print(f"{what:<52} {value:>14} {target:>12}  {verdict}")

print(f"{'figure':<52} {'value':>14} {'target':>12}  result")
for name, label in (("unlimited", "unlimited link, 65,558 B"),
                    ("high", "53.248 MB/s, 65,558 B"), ("full", "1.216 MB/s, 1,046 B")):
    r = runs[name]
    row(f"turnaround median / p99, {label} (us)",
        f"{r['turnaround_median_us']:.1f} / {r['turnaround_p99_us']:.0f}", "", None)
u = runs["unlimited"]
row("host throughput, unlimited link (MB/s)", f"{u['host_mb_s']:.0f}", ">= 500",
    u["host_mb_s"] >= 500)
lo, hi, n = spread["unlimited"]
row(f"  range over {n} runs (MB/s)", f"{lo:.0f} - {hi:.0f}", "", None)
row(f"  {u['behind_display']} of {u['requests']} requests behind a display frame, median (us)",
    f"{u['behind_display_median_us']:.0f} vs {u['plain_median_us']:.0f}", "", None)
row("  with the bus thread's own hops (MB/s)", f"{u['phase_mb_s']:.0f}", "", None)
row("program CPU per MB, unlimited link (ms)", f"{u['host_cpu_ms_per_mb']:.2f}", "", None)
for name, label in (("high", "(b) 53.248 MB/s"), ("full", "(c) 1.216 MB/s")):
    r = runs[name]
    row(f"host efficiency {label} (%)", f"{100 * r['efficiency']:.2f}", ">= 97",
        r["efficiency"] >= 0.97)
    lo, hi, n = spread[name]
    row(f"  range over {n} runs (%)", f"{100 * lo:.2f} - {100 * hi:.2f}", "", None)
    typical = r["wire_s"] / (r["wire_s"] + r["requests"] * r["turnaround_median_us"] * 1e-6)
    row("  the same with every turnaround at the median (%)", f"{100 * typical:.2f}", "", None)
    row(f"  {r['behind_display']} of {r['requests']} requests behind a display frame, "
        f"median (us)", f"{r['behind_display_median_us']:.0f} vs {r['plain_median_us']:.0f}", "",
        None)
    row(f"  link {r['wire_s']:.3f} s, host {r['turnaround_s'] * 1e3:.1f} ms, "
        f"instrument {r['device_s'] * 1e3:.0f} ms (s)", f"{r['phase_s']:.3f}", "", None)
w = runs["whole"]
row("whole update from OS mode, high speed (s)", f"{w['update_s']:.2f}", "", None)
row(f"  of it fixed waits {w['fixed_waits_s']:.2f} s, reboots {w['reboots_s']:.1f} s (%)",
    f"{100 * w['fixed_share']:.1f}", "", None)
ratio = start["app"]["start_ms"] / start["bare"]["start_ms"]
row(f"start-up: {start['app']['start_ms']:.0f} ms vs bare {start['bare']['start_ms']:.0f} ms (x)",
    f"{ratio:.2f}", "<= 1.3", ratio <= 1.3)
extra = (start["app"]["vmhwm_kib"] - start["bare"]["vmhwm_kib"]) / 1024
row(f"peak memory over bare ({start['bare']['vmhwm_kib'] / 1024:.0f} MB) (MB)",
    f"{extra:.1f}", "<= 10", extra <= 10)
print("(Efficiency = link time of the bytes on the wire / (that + the host's time from each")
print(" transfer acknowledgement read to its next request, display frames between them and")
print(" answers waiting for a read included); the pause")
print(" after erasing is left out and the instrument's own work reported apart. Wall times")
print(" on a shared machine: read them with the load average. Host throughput = the image's")
print(" bytes / that host time; below it, / the phase less the pause and the instrument's work.)")
PY
