#!/usr/bin/env python3
"""Instructions of the simulated PC, counted by callgrind, in the builds that ship.

    python3 bench/instructions.py [BUILD_DIR...]

Without BUILD_DIR, three builds of this tree are made where they are missing (configured,
and their txbtest built with at most two jobs), and counted side by side:

  - release-lto (build/release-lto): Release (-O3) with link-time optimisation, the
    fastest build, the one the others are held against;
  - program (build/program): the README's `program` preset;
  - package (build/package): the Debian package's build. Its flags are those
    dpkg-buildflags gives under the DEB_BUILD_MAINT_OPTIONS of debian/rules, with the
    preprocessor's appended to the compiler's and CMAKE_BUILD_TYPE=None, as debhelper's
    CMake build passes them; the same compiler and flags make the same program as
    dpkg-buildpackage does, without the package's tests and packing.

With BUILD_DIRs, the txbtest of each is counted as it stands (say, one of an earlier
commit, to compare), the first being the one the others are held against.

The default run (the virtual clock) is counted three times: as it is, with --trace and
with --report. The figures:

  - the whole run: every instruction of the process, the dynamic loader's included, and
    its ratio to the first build's;
  - a counter sample: the sampling loop's instructions, with all they call, per counter
    reading it takes (the measurement's function, hist_fill or whatever it is inlined
    into; the readings are the pauses outside the ticks in the trace, one a reading);
  - a port read and a pause: port_in and io_pause with all they call, per call, and their
    fast path (the instructions that every call which took it ran), where the build has
    them as functions of their own (link-time optimisation inlines them);
  - --report: what the report adds to the run, and the run's ratio to the plain one;
  - a trace event: what the trace adds to the run, per line.

Needs valgrind (and dpkg-dev for the package's flags). Nothing is timed: the figures are
the same on any machine with the same compiler and libraries.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_TESTS = ["-DTXB_BUILD_TESTS=OFF", "-DTXB_BUILD_BENCH=OFF"]


def package_environment():
    """The flags of the package's build: dpkg-buildflags under debian/rules' options."""
    options = ""
    for line in open(os.path.join(ROOT, "debian", "rules")):
        m = re.match(r"^export\s+DEB_BUILD_MAINT_OPTIONS\s*:?=\s*(.*)$", line)
        if m:
            options = m.group(1).strip()
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS=options)
    flags = {}
    for name in ("CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
        flags[name] = subprocess.run(["dpkg-buildflags", "--get", name], env=env, check=True,
                                     capture_output=True, text=True).stdout.strip()
    env["CXXFLAGS"] = (flags["CXXFLAGS"] + " " + flags["CPPFLAGS"]).strip()
    env["LDFLAGS"] = flags["LDFLAGS"]
    return env


def configure(name, build_dir):
    if name == "program":
        return ["cmake", "--preset", "program"], None
    if name == "package":
        return (["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=None"] + NO_TESTS, package_environment())
    return (["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON"] + NO_TESTS, None)


def build(name):
    build_dir = os.path.join(ROOT, "build", name)
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        command, env = configure(name, build_dir)
        subprocess.run(command, cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "2", "--target", "txbtest"],
                   check=True, stdout=subprocess.DEVNULL)
    return build_dir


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


def trace_figures(trace):
    """The trace's lines by kind, and the counter readings outside the ticks."""
    kinds = collections.Counter()
    readings = 0
    in_tick = False
    for line in open(trace):
        kind = line.split()[1]
        kinds[kind] += 1
        if kind == "tick":
            in_tick = True
        elif kind == "tick-end":
            in_tick = False
        elif kind == "pause" and not in_tick:
            readings += 1
    return kinds, readings


class Figures:
    """One build's figures."""

    def __init__(self, build_dir):
        txbtest = os.path.join(build_dir, "txbtest")
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            report = os.path.join(tmp, "report.json")
            self.plain = count(txbtest, [])
            self.traced = count(txbtest, ["--trace", trace])
            self.reported = count(txbtest, ["--report", report])
            kinds, self.readings = trace_figures(trace)
        self.events = sum(kinds.values())
        self.reads, self.pauses = kinds["in"], kinds["pause"]
        plain = self.plain
        sampler = (plain.function(r"hist_fill\(", optional=True) or
                   plain.function(r"hist_measure\(", optional=True))
        if not sampler:
            sys.exit("instructions.py: neither hist_fill nor hist_measure in the profile")
        self.sampler = sampler.split("(")[0]
        self.per_sample = plain.inclusive(sampler) / self.readings
        self.port_in = plain.function(r"port_in\(unsigned short\)$", optional=True)
        self.port_in_slow = plain.function(r".*port_in_slow", optional=True)
        self.io_pause = plain.function(r"io_pause\(\)$", optional=True)
        self.io_pause_slow = plain.function(r".*io_pause_slow", optional=True)


def main():
    if len(sys.argv) > 1:
        builds = [(os.path.relpath(os.path.abspath(d), ROOT)
                   if os.path.abspath(d).startswith(ROOT + os.sep) else d,
                   os.path.abspath(d)) for d in sys.argv[1:]]
    else:
        builds = [(name, build(name)) for name in ("release-lto", "program", "package")]
    figures = [Figures(d) for _, d in builds]
    first = figures[0]
    width = max(14, *(len(name) + 2 for name, _ in builds))

    def row(label, values, note=""):
        print(f"  {label:<24}" + "".join(f"{v:>{width}}" for v in values) + note)

    print("txbtest, the default run on the virtual clock, in instructions")
    row("", [name for name, _ in builds])
    row("whole run", [f"{f.plain.total:,}" for f in figures])
    row("  to the first", [f"{f.plain.total / first.plain.total:.3f}" for f in figures])
    row("counter readings", [f"{f.readings:,}" for f in figures])
    row("per counter sample", [f"{f.per_sample:.1f}" for f in figures],
        "   the sampling loop, by reading (" + ", ".join(sorted({f.sampler for f in figures})) + ")")
    row("run with --report", [f"{f.reported.total:,}" for f in figures])
    row("  what --report adds", [f"{f.reported.total - f.plain.total:,}" for f in figures])
    row("  to the plain run", [f"{f.reported.total / f.plain.total:.3f}" for f in figures])
    row("trace lines", [f"{f.events:,}" for f in figures])
    row("run with --trace", [f"{f.traced.total:,}" for f in figures])
    row("per trace event", [f"{(f.traced.total - f.plain.total) / f.events:.1f}" for f in figures],
        "   what the trace adds to the run, per line")
    if any(f.port_in for f in figures):
        def own(f, fn, calls):
            """Whether the reads or pauses go through fn itself (its entry ran as often as
            the trace has them, near enough), rather than through copies inlined into the callers."""
            costs = f.plain.self_cost[fn] if fn else None
            return bool(costs) and costs[min(costs)] >= 0.9 * calls

        def per_call(f, fn, calls):
            return f"{f.plain.inclusive(fn) / calls:.1f}" if own(f, fn, calls) else "inlined"

        def fast(f, fn, slow, calls):
            return str(f.plain.fast_path(fn, slow)) if slow and own(f, fn, calls) else "-"

        row("port reads", [f"{f.reads:,}" for f in figures])
        row("per port read", [per_call(f, f.port_in, f.reads) for f in figures],
            "   port_in and what it calls")
        row("port read, fast path", [fast(f, f.port_in, f.port_in_slow, f.reads) for f in figures])
        row("pauses", [f"{f.pauses:,}" for f in figures])
        row("per pause", [per_call(f, f.io_pause, f.pauses) for f in figures])
        row("pause, fast path", [fast(f, f.io_pause, f.io_pause_slow, f.pauses) for f in figures])


if __name__ == "__main__":
    main()
