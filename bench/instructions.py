#!/usr/bin/env python3
"""Instructions of the simulated PC, counted by callgrind on a Release build of txbtest.

    python3 bench/instructions.py [BUILD_DIR]

BUILD_DIR holds a Release build whose txbtest is counted as it stands (say, one of an
earlier commit, to compare). Without it, build/release is configured where it is missing
and its txbtest built, with at most two jobs. The default run (the virtual clock) is
counted twice, without and with --trace, and the figures are:

  - the whole run: every instruction of the process, the dynamic loader's included;
  - a port read and a pause: port_in and io_pause with all they call, per call (the
    reads and pauses are counted from the trace), and their fast path: the instructions
    that every call which took it ran (those that ran at least as often as the function
    returned that way, which the slower ways, far fewer, cannot reach);
  - a trace event: what the trace adds to the run, per line, and trace_event with all it
    calls, per call.

Needs valgrind. Nothing is timed: the figures are the same on any machine with the same
compiler and libraries.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DTXB_BUILD_TESTS=OFF",
                        "-DTXB_BUILD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "2", "--target", "txbtest"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "txbtest")


class Profile:
    """A callgrind profile made with --dump-instr=yes: each function's cost by
    instruction, and what its calls cost."""

    def __init__(self, path):
        self.total = 0
        self.self_cost = collections.defaultdict(collections.Counter)  # fn -> addr -> Ir
        self.call_cost = collections.Counter()  # fn -> Ir of what it calls
        self.calls = collections.Counter()  # (fn, callee) -> calls
        names = {}
        fn = callee = None
        addr = 0
        pending_call = False
        for line in open(path):
            line = line.rstrip("\n")
            m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if m.group(1) == "fn":
                    fn = names.get(m.group(2))
                    pending_call = False
                else:
                    callee = names.get(m.group(2))
                continue
            if line.startswith("calls="):
                self.calls[(fn, callee)] += int(line[len("calls="):].split()[0])
                pending_call = True
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                self.total = int(line.split()[1])
                continue
            m = re.match(r"^(0x[0-9a-f]+|[+-]\d+|\*)\s+\S+\s+(\d+)$", line)
            if not m:
                continue
            a = m.group(1)
            addr = int(a, 16) if a.startswith("0x") else addr if a == "*" else addr + int(a)
            if pending_call:
                self.call_cost[fn] += int(m.group(2))
                pending_call = False
            else:
                self.self_cost[fn][addr] += int(m.group(2))

    def function(self, pattern, optional=False):
        found = [f for f in self.self_cost if f and re.match(pattern, f)]
        if optional and not found:
            return None  # a build without that way (one from before the fast path)
        if len(found) != 1:
            sys.exit(f"instructions.py: {len(found)} functions match {pattern!r}: {found}")
        return found[0]

    def inclusive(self, fn):
        return sum(self.self_cost[fn].values()) + self.call_cost[fn]

    def fast_path(self, fn, slow):
        """The fast way's length: the instructions that every call not passed on to
        `slow` ran. The entry runs on every call; an instruction of the fast way runs
        at least once a fast call; the other ways, taken by the far fewer calls to
        `slow`, run less often."""
        costs = self.self_cost[fn]
        fast_calls = costs[min(costs)] - self.calls[(fn, slow)]
        return sum(1 for c in costs.values() if c >= fast_calls)


def count(txbtest, args):
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes",
                        "--callgrind-out-file=" + out.name, txbtest] + args,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        return Profile(out.name)


def main():
    if len(sys.argv) > 1:
        build_dir = os.path.abspath(sys.argv[1])
        txbtest = os.path.join(build_dir, "txbtest")
    else:
        build_dir = os.path.join(ROOT, "build", "release")
        txbtest = build(build_dir)
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        plain = count(txbtest, [])
        traced = count(txbtest, ["--trace", trace])
        kinds = collections.Counter(line.split()[1] for line in open(trace))
        events = sum(kinds.values())
    reads, pauses = kinds["in"], kinds["pause"]

    port_in = plain.function(r"port_in\(unsigned short\)$")
    port_in_slow = plain.function(r".*port_in_slow", optional=True)
    io_pause = plain.function(r"io_pause\(\)$")
    io_pause_slow = plain.function(r".*io_pause_slow", optional=True)
    trace_event = traced.function(r"trace_event\(")
    shown = os.path.relpath(build_dir, ROOT) if build_dir.startswith(ROOT + os.sep) else build_dir
    print(f"txbtest, the default run on the virtual clock ({shown})")
    print(f"  whole run                {plain.total:>12,} instructions")
    print(f"  port reads               {reads:>12,}")
    print(f"  pauses                   {pauses:>12,}")
    print(f"  per port read            {plain.inclusive(port_in) / reads:>12.1f}"
          "   port_in and what it calls")
    if port_in_slow:
        print(f"  port read, fast path     {plain.fast_path(port_in, port_in_slow):>12}"
              f"   taken by all but {plain.calls[(port_in, port_in_slow)]:,} reads")
    print(f"  per pause                {plain.inclusive(io_pause) / pauses:>12.1f}")
    if io_pause_slow:
        print(f"  pause, fast path         {plain.fast_path(io_pause, io_pause_slow):>12}"
              f"   taken by all but {plain.calls[(io_pause, io_pause_slow)]:,} pauses")
    print(f"  trace lines              {events:>12,}")
    print(f"  run with --trace         {traced.total:>12,} instructions")
    print(f"  per trace event          {(traced.total - plain.total) / events:>12.1f}"
          "   what the trace adds to the run, per line")
    print(f"  trace_event per event    {traced.inclusive(trace_event) / events:>12.1f}")


if __name__ == "__main__":
    main()
