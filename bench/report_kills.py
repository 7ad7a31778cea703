#!/usr/bin/env python3
"""Runs txbtest with --report again and again, killing each run with SIGKILL at a random
moment, while a reader reads the report as fast as it can. Prints how many reads saw a
report that was not whole (the goal: none, ever) and how many temporary files the kills
left beside it (the goal: none in 100 runs).

    python3 bench/report_kills.py [TXBTEST] [RUNS]

TXBTEST defaults to build/default/txbtest, RUNS to 100. Not a test: the figures depend
on where the kills land."""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/txbtest")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100


def run_once(report, kill_after):
    """One run; killed after `kill_after` seconds unless it ended first. True if killed."""
    p = subprocess.Popen([program, "--report", report], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(b"\n")
    p.stdin.close()
    if kill_after is not None:
        time.sleep(kill_after)
        try:
            p.send_signal(signal.SIGKILL)
        except ProcessLookupError:
            pass
    p.wait()
    return p.returncode == -signal.SIGKILL


def main():
    with tempfile.TemporaryDirectory(prefix="txbtest-kills-") as d:
        report = os.path.join(d, "r.json")
        start = time.monotonic()
        run_once(report, None)
        whole_run = time.monotonic() - start
        reads = {"whole": 0, "half": 0, "missing": 0}
        done = threading.Event()

        def reader():
            while not done.is_set():
                try:
                    with open(report, "rb") as f:
                        text = f.read()
                except FileNotFoundError:
                    reads["missing"] += 1
                    continue
                try:
                    json.loads(text)
                    reads["whole"] += 1
                except ValueError:
                    reads["half"] += 1

        t = threading.Thread(target=reader)
        t.start()
        killed = 0
        left = set()
        for _ in range(runs):
            killed += run_once(report, random.uniform(0, 1.2 * whole_run))
            left.update(n for n in os.listdir(d) if n != "r.json")
        done.set()
        t.join()
        print(f"runs: {runs}, killed: {killed} (a whole run takes {whole_run * 1000:.1f} ms)")
        print(f"reads: {reads['whole']} whole, {reads['half']} not whole, "
              f"{reads['missing']} with no report yet")
        print(f"temporary files left: {len(left)}" + (f" ({', '.join(sorted(left))})" if left else ""))
        return 1 if reads["half"] else 0


if __name__ == "__main__":
    sys.exit(main())
