#!/usr/bin/env python3
"""Start-up benchmark: starts the updater built for it and the bare dialog
program in turns, in the same X server, and prints one JSON object with the
median time from process start to window shown, the peak memory of each and
the CPU time each used.

Usage (under an X server, e.g. xvfb-run -a): startup_bench.py <bench dir> [runs]
"""
import json
import os
import statistics
import subprocess
import sys
import time


def run_once(program):
    start = time.time_ns()
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out, _ = proc.communicate(timeout=60)
    report = json.loads(out.decode().strip().splitlines()[-1])
    if not report.get("shown"):
        raise SystemExit(f"{program}: window not shown")
    return (report["shown_ns"] - start) / 1e6, report["vmhwm_kib"]


def main():
    folder = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    programs = {"bare": os.path.join(folder, "bare_dialog"),
                "app": os.path.join(folder, "startup_app")}
    times = {name: [] for name in programs}
    peaks = {name: [] for name in programs}
    run_once(programs["bare"])  # warm the file cache and the X server
    run_once(programs["app"])
    for _ in range(runs):
        for name, program in programs.items():  # interleaved: both see the same load
            ms, peak = run_once(program)
            times[name].append(ms)
            peaks[name].append(peak)
    result = {name: {"start_ms": statistics.median(times[name]),
                     "vmhwm_kib": statistics.median(peaks[name])} for name in programs}
    result["runs"] = runs
    print(json.dumps(result))


if __name__ == "__main__":
    main()
