#!/usr/bin/env python3
"""One boot of tests/emulated_pc/pull.sh: the bench image's own kernel and initramfs
booted directly on an emulated PC whose stick or disk is IMAGE (a copy of the bench
image), one unattended run, and the medium taken away the moment the serial port shows
"Report saved on ... TXBTEST/RUNnnnnn.JSON": a USB stick is pulled (device_del of the
usb-storage device through QMP); an IDE or SATA disk, which QEMU cannot unplug, loses
its power: QEMU is killed (SIGKILL) on the spot, so that nothing the guest has not
written by then reaches the disk's file. Then the report is read back from the image's
results partition with mtools and must be whole: JSON with an outcome.

With --trace NAME the run writes its trace (txbtest.options="--trace NAME"), and the
medium goes the moment the run's result line shows ("Run 1 of 1: ..."), before the
report is saved: then the trace must be whole: its last line txbtest's "exit" line, no
zero bytes.

Prints one line, PASS or FAIL, and exits 0 or 1; the boot's serial output, QEMU's errors
and what was read back stay in DIR.

  pull_boot.py --name NAME --medium usb|ide|sata --image IMAGE --kernel VMLINUZ
               --initrd INITRD --dir DIR [--trace NAME] [--limit SECONDS] [--qemu PATH]
"""
import argparse
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

SAVED = re.compile(rb"Report saved on[^\r\n]*?TXBTEST/(RUN[0-9]{5}\.JSON)")
NOT_SAVED = re.compile(rb"Report not saved[^\r\n]*")
RESULT = re.compile(rb"Run 1 of 1: ")
TRACE_END = re.compile(rb"(?:^|\n)[0-9]+ exit -?[0-9]+\n$")


def results_offset(image):
    """The byte offset of the image's results partition (its third), from sfdisk."""
    table = json.loads(subprocess.run(["sfdisk", "-J", image], check=True, capture_output=True).stdout)
    for p in table["partitiontable"]["partitions"]:
        if p["node"].endswith("3"):
            return p["start"] * 512
    raise RuntimeError("no partition 3 in " + image)


def fat_serial(image, offset):
    """The results partition's FAT serial number as XXXX-XXXX, as GRUB passes it."""
    with open(image, "rb") as f:
        f.seek(offset)
        sector = f.read(512)
    for sig, fat in ((0x26, 0x36), (0x42, 0x52)):  # FAT12/16, FAT32
        if sector[sig] == 0x29 and sector[fat:fat + 3] == b"FAT":
            v = int.from_bytes(sector[sig + 1:sig + 5], "little")
            return "%04X-%04X" % (v >> 16, v & 0xFFFF)
    raise RuntimeError("no FAT serial number in the results partition")


class Qmp:
    def __init__(self, path, deadline):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.buf = b""
        self.events = []
        self.read()  # the greeting
        self.command("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("QMP closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            m = self.read()
            if "event" in m:
                self.events.append(m)
                continue
            if "error" in m:
                raise RuntimeError("QMP %s: %s" % (name, m["error"].get("desc")))
            return m.get("return")

    def wait_event(self, name, timeout):
        end = time.monotonic() + timeout
        while not any(e["event"] == name for e in self.events):
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                m = self.read()
                if "event" in m:
                    self.events.append(m)
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--medium", required=True, choices=["usb", "ide", "sata"])
    ap.add_argument("--image", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--trace")
    ap.add_argument("--limit", type=float, default=180)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    a = ap.parse_args()

    os.makedirs(a.dir, exist_ok=True)
    offset = results_offset(a.image)
    stick = fat_serial(a.image, offset)
    qmp_path = os.path.join(a.dir, "qmp.sock")
    if os.path.exists(qmp_path):
        os.unlink(qmp_path)
    # What GRUB would pass, and one unattended run.
    append = "console=ttyS0,115200 quiet panic=10 txbstick=%s txbtest.runs=1" % stick
    if a.trace:
        append += ' txbtest.options="--trace %s"' % a.trace
    wanted = RESULT if a.trace else SAVED
    what = "the run's result line" if a.trace else "\"Report saved on\" line"
    medium = {
        "usb": ["-drive", "if=none,id=stick,format=raw,file=" + a.image,
                "-device", "qemu-xhci,id=xhci", "-device", "usb-storage,bus=xhci.0,drive=stick,id=stickdev"],
        "ide": ["-drive", "if=ide,index=0,format=raw,file=" + a.image],
        "sata": ["-machine", "q35", "-drive", "if=none,id=disk,format=raw,file=" + a.image,
                 "-device", "ide-hd,bus=ide.0,drive=disk"],
    }[a.medium]
    cmd = [a.qemu, "-m", "256", "-display", "none", "-no-reboot", "-nic", "none",
           "-kernel", a.kernel, "-initrd", a.initrd, "-append", append,
           "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
           "-chardev", "stdio,id=serial,signal=off", "-serial", "chardev:serial"] + medium
    start = time.monotonic()
    deadline = start + a.limit
    with open(os.path.join(a.dir, "qemu.err"), "wb") as err:
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    console = b""
    found = None
    why = None
    pulled_after = None
    try:
        qmp = Qmp(qmp_path, deadline)
        fd = qemu.stdout.fileno()
        os.set_blocking(fd, False)
        while found is None:
            left = deadline - time.monotonic()
            if left <= 0:
                why = "no %s within %.0f s" % (what, a.limit)
                break
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            data = os.read(fd, 65536)
            if not data:
                why = "QEMU ended (status %s) before %s" % (qemu.wait(), what)
                break
            console += data
            # Only the text since the last line's start can hold a line still growing.
            m = wanted.search(console)
            if m:
                found = a.trace if a.trace else m.group(1).decode()
                seen = time.monotonic()
                if a.medium == "usb":
                    qmp.command("device_del", id="stickdev")
                    pulled_after = time.monotonic() - seen
                    if not qmp.wait_event("DEVICE_DELETED", 10):
                        why = "the stick's device_del did not complete"
                else:
                    qemu.send_signal(signal.SIGKILL)
                    pulled_after = time.monotonic() - seen
            elif not a.trace and NOT_SAVED.search(console):
                why = "the console said: " + NOT_SAVED.search(console).group(0).decode(errors="replace")
                break
    except Exception as e:  # the boot's own failure, reported as one
        why = "%s: %s" % (type(e).__name__, e)
    finally:
        if qemu.poll() is None:
            qemu.send_signal(signal.SIGKILL)
        qemu.wait()
        try:
            console += qemu.stdout.read() or b""
        except (BlockingIOError, ValueError):
            pass
        with open(os.path.join(a.dir, "console.log"), "wb") as f:
            f.write(console)
    boot = time.monotonic() - start
    head = "%s (%s)" % (a.name, a.medium)
    if why is None:
        fat = "%s@@%d" % (a.image, offset)
        listing = subprocess.run(["mdir", "-i", fat, "::/TXBTEST"], capture_output=True).stdout
        with open(os.path.join(a.dir, "mdir.txt"), "wb") as f:
            f.write(listing)
        got = subprocess.run(["mtype", "-i", fat, "::/TXBTEST/" + found], capture_output=True)
        report = got.stdout
        with open(os.path.join(a.dir, found), "wb") as f:
            f.write(report)
        if got.returncode != 0:
            why = "TXBTEST/%s cannot be read back: %s" % (found, got.stderr.decode(errors="replace").strip())
        elif not report:
            why = "TXBTEST/%s is 0 bytes after the pull" % found
        elif a.trace:
            if b"\0" in report:
                why = "TXBTEST/%s (%d bytes) holds zero bytes from offset %d" % (found, len(report), report.index(b"\0"))
            elif not TRACE_END.search(report):
                why = "TXBTEST/%s (%d bytes) does not end with txbtest's exit line" % (found, len(report))
        else:
            try:
                j = json.loads(report)
                if not isinstance(j, dict) or not isinstance(j.get("outcome"), str):
                    why = "TXBTEST/%s (%d bytes) has no outcome" % (found, len(report))
            except ValueError as e:
                why = "TXBTEST/%s (%d bytes) is not whole JSON: %s" % (found, len(report), e)
    if why is None:
        how = "pulled" if a.medium == "usb" else "power cut"
        kind = "the trace, %d bytes" % len(report) if a.trace else \
            "%d bytes, outcome \"%s\"" % (len(report), j["outcome"])
        print("PASS: %s: TXBTEST/%s whole after the %s (%s; %s %.3f s after the line; boot %.1f s)"
              % (head, found, "pull" if a.medium == "usb" else "power cut", kind, how, pulled_after, boot),
              flush=True)
        return 0
    print("FAIL: %s: %s (boot %.1f s; see %s)" % (head, why, boot, a.dir), flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
