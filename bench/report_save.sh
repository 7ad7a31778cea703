#!/usr/bin/env bash
# What saving a large report costs on the bench image's media: the time from a run's
# result line to its "Report saved on" line on the serial port (the console saves the
# report in between), for the report of a 3,000-pass run with every pass failed (about
# 551 KB). The image's own kernel, initramfs and console boot directly on an emulated PC
# with the image as a USB stick, an IDE disk and a SATA disk, each for RUNS unattended
# runs with options=--passes 3000; the console's txbtest is a stand-in that runs the
# image's own txbtest on its simulated bus (a TXB-2 whose counter steps every 250 us:
# every pass fails) with --passes 3000, so the report is the real program's. Prints each medium's times and
# their median, in milliseconds.
#
# With --trace each run also writes its trace (options=--trace TRACE.TXT, as large as the
# room beyond the reports lets it grow, some MB), and the times printed as well are those
# from the stand-in's end (its line "BENCH RUN ENDED") to the run's result line: what
# writing the trace out before the result costs.
#
#   bash bench/report_save.sh [--image FILE] [--runs N] [--media "usb ide sata"] [--trace] [CPUS]
#
# --image: the image (default: the newest build/image/txbtest-*.iso); --runs: the runs of
# each boot (default 8); CPUS: a taskset CPU list to hold the boots to (e.g. 0,1). Its
# files go to build/bench-report-save/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench-report-save
image=
runs=8
media="usb ide sata"
trace=0
cpus=
while [ "$#" -gt 0 ]; do
  case $1 in
    --image) image=$(realpath "${2:?--image FILE}"); shift 2 ;;
    --runs) runs=${2:?--runs N}; shift 2 ;;
    --media) media=${2:?--media LIST}; shift 2 ;;
    --trace) trace=1; shift ;;
    -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) cpus=$1; shift ;;
  esac
done
[ -n "$image" ] || image=$(ls "$root"/build/image/txbtest-*.iso | sort -V | tail -n 1)
rm -rf "$build"
mkdir -p "$build/probes/probe"
xorriso -osirrox on -indev "$image" -extract /boot/vmlinuz "$build/vmlinuz" \
  -extract /boot/initrd.img "$build/initrd.img" \
  -extract /boot/modules-amd64.img "$build/modules-amd64.img" >"$build/xorriso.log" 2>&1

# /init runs /probe/run in place of the console, with the results partition mounted:
# here it is the console itself, with the stand-in for txbtest.
cat >"$build/probes/probe/run" <<'EOF'
#!/bin/sh
exec txbconsole --results /results/TXBTEST --txbtest /probe/txbtest
EOF
cat >"$build/probes/probe/txbtest" <<'EOF'
#!/bin/sh
report=
trace=
while [ $# -gt 0 ]; do
  case $1 in --report) report=$2; shift 2 ;; --trace) trace="--trace $2"; shift 2 ;; *) shift ;; esac
done
/bin/txbtest --card txb2,period=250 --passes 3000 --report "$report" $trace </dev/null >/dev/null 2>&1
echo "BENCH RUN ENDED"
EOF
chmod 755 "$build/probes/probe/run" "$build/probes/probe/txbtest"
(cd "$build/probes" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip >"$build/probes.cpio.gz"
cat "$build/initrd.img" "$build/modules-amd64.img" "$build/probes.cpio.gz" >"$build/initrd"

taskset=()
[ -z "$cpus" ] || taskset=(taskset -c "$cpus")
for m in $media; do
  cp --reflink=auto "$image" "$build/$m.img"
  "${taskset[@]}" python3 - "$m" "$build/$m.img" "$build" "$runs" "$trace" <<'EOF'
import json, os, re, select, subprocess, sys, time
medium, disk, build, runs, trace = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
table = json.loads(subprocess.run(["sfdisk", "-J", disk], check=True, capture_output=True).stdout)
start = [p["start"] for p in table["partitiontable"]["partitions"] if p["node"].endswith("3")][0] * 512
with open(disk, "rb") as f:
    f.seek(start)
    b = f.read(512)
sig = 0x26 if b[0x26] == 0x29 else 0x42
v = int.from_bytes(b[sig + 1:sig + 5], "little")
# The console is told the passes too, so that it keeps each report's room before the
# trace's.
append = ("console=ttyS0,115200 quiet panic=10 txbstick=%04X-%04X txbtest.runs=%d txbtest.then=poweroff"
          ' txbtest.options="--passes 3000%s"' % (v >> 16, v & 0xFFFF, runs, " --trace TRACE.TXT" if trace else ""))
dev = {
    "usb": ["-drive", "if=none,id=stick,format=raw,file=" + disk, "-device", "qemu-xhci,id=xhci",
            "-device", "usb-storage,bus=xhci.0,drive=stick"],
    "ide": ["-drive", "if=ide,index=0,format=raw,file=" + disk],
    "sata": ["-machine", "q35", "-drive", "if=none,id=disk,format=raw,file=" + disk,
             "-device", "ide-hd,bus=ide.0,drive=disk"],
}[medium]
q = subprocess.Popen(["qemu-system-x86_64", "-m", "256", "-display", "none", "-no-reboot", "-nic", "none",
                      "-kernel", build + "/vmlinuz", "-initrd", build + "/initrd", "-append", append,
                      "-serial", "stdio"] + dev, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
fd = q.stdout.fileno()
text, pending, times, log = b"", None, [], b""
ended, trace_times = None, []
deadline = time.monotonic() + 900
while time.monotonic() < deadline:
    r, _, _ = select.select([fd], [], [], 5)
    if not r:
        continue
    data = os.read(fd, 65536)
    if not data:
        break
    now = time.monotonic()
    log += data
    text += data
    while b"\n" in text:
        line, text = text.split(b"\n", 1)
        if b"BENCH RUN ENDED" in line:
            ended = now
        elif re.search(rb"Run [0-9]+ of [0-9]+: ", line):
            pending = now
            if ended is not None:
                trace_times.append((now - ended) * 1000)
                ended = None
        elif b"Report saved on" in line and pending is not None:
            times.append((now - pending) * 1000)
            pending = None
        elif b"Report not saved" in line:
            print("%s: %s" % (medium, line.decode(errors="replace").strip()))
q.kill()
q.wait()
open(build + "/" + medium + ".log", "wb").write(log)
times_s = sorted(times)
med = times_s[len(times_s) // 2] if times_s else float("nan")
print("%s: %d reports of %d saved; result line to saved line, ms: %s; median %.0f"
      % (medium, len(times), runs, " ".join("%.0f" % t for t in times), med), flush=True)
if trace_times:
    t = sorted(trace_times)
    print("%s: the run's end to its result line, ms: %s; median %.0f"
          % (medium, " ".join("%.0f" % x for x in trace_times), t[len(t) // 2]), flush=True)
EOF
done
