#!/usr/bin/env python3
"""The matcher's times against the C library's, from util_bench, as ratios.

    python3 bench/util_ratios.py [UTIL_BENCH] [--repetitions N] [--cpu K]

Runs util_bench's pattern rows that have a yardstick (strstr for a plain-text search,
strlen for a row that one pass over its text bounds) on one processor, with their
repetitions interleaved, and prints each row's time and its yardstick's, and the ratio
of the two, by the fastest repetition and by the median one. On a shared or busy machine
the fastest repetition is the steadier figure: a repetition can only be slowed by what
else runs, never sped up. UTIL_BENCH defaults to build/default/bench/util_bench.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("util_bench", nargs="?",
                        default=os.path.join(ROOT, "build", "default", "bench", "util_bench"))
    parser.add_argument("--repetitions", type=int, default=30)
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1,
                        help="the processor to run on (default: the last)")
    args = parser.parse_args()
    if not os.access(args.util_bench, os.X_OK):
        sys.exit(f"util_ratios: no util_bench at {args.util_bench} (build the default preset)")
    command = ["taskset", "-c", str(args.cpu), args.util_bench,
               "--benchmark_filter=/(ours|strstr|strlen)$",
               f"--benchmark_repetitions={args.repetitions}",
               "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05",
               "--benchmark_format=json"]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    times = collections.defaultdict(list)
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            times[b["run_name"]].append(b["real_time"])
    print(f"{'row':50} {'ours ns':>9} {'yardstick':>10} {'fastest':>8} {'median':>7}")
    for name in sorted(times):
        base, _, who = name.rpartition("/")
        if who not in ("strstr", "strlen") or base + "/ours" not in times:
            continue
        ours, theirs = times[base + "/ours"], times[name]
        print(f"{base + ' vs ' + who:50} {min(ours):9.1f} {min(theirs):10.1f} "
              f"{min(ours) / min(theirs):8.2f} "
              f"{statistics.median(ours) / statistics.median(theirs):7.2f}")


if __name__ == "__main__":
    main()
