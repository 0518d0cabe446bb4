#!/usr/bin/env python3
"""The emulated line: the station on a real Linux kernel in QEMU (TCG), worked
by an operator on the host who follows the station's console output and acts
on the line through QEMU's monitor protocol (QMP): plugs readers (usb-bot
devices with removable LUNs named like a card reader's slots), inserts the
card each panel asks for, takes it out when asked or after the verdict, and
unplugs the reader. scripts/vm-line.sh installs what it needs, builds the
initramfs and starts this with QMV_VM_KERNEL and QMV_VM_INITRD set.

Scenarios (--scenario): four (four readers, two on each of two hubs, SD and
xD items with the quick format and the copy test), pull (a reader pulled
during its test, then one that passes), timeout (nobody inserts the card),
hand (nothing scripted: readers plugged as asked, cards inserted as asked,
until --readers verdicts; for watching). Exit status 0 when the scenario's
checks hold, 1 when one fails, 77 when QEMU cannot start outside CI.
"""

import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CARD_MIB = 64
SECTORS = CARD_MIB << 11

# The slots of an emulated reader, as a multi-card reader names its LUNs.
SLOTS = [("SD/MMC", ("SD", "SDHC", "MMC")), ("xD-Picture", ("xD",))]


def make_card(path, label, partitioned):
    """A card image of CARD_MIB MiB with a FAT file system, on a first
    partition (as SD cards come) or on the whole card."""
    with open(path, "wb") as f:
        f.truncate(CARD_MIB << 20)
    if partitioned:
        mbr = bytearray(512)
        mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x0C, b"\0\0\0", 2048,
                                   SECTORS - 2048)
        mbr[510:512] = b"\x55\xaa"
        with open(path, "r+b") as f:
            f.write(mbr)
        subprocess.run(["/sbin/mkfs.vfat", "--offset", "2048", "-n", label, path,
                        str((SECTORS - 2048) // 2)], check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run(["/sbin/mkfs.vfat", "-n", label, path], check=True,
                       stdout=subprocess.DEVNULL)


def fsck_card(path):
    """fsck.fat -n on the card's file system (its first partition if it has
    one); (status, output)."""
    with open(path, "rb") as f:
        mbr = f.read(512)
    start = struct.unpack("<I", mbr[454:458])[0] if mbr[450] in (0x0B, 0x0C, 0x06, 0x0E) else 0
    target = path
    if start:
        target = path + ".fs"
        with open(path, "rb") as src, open(target, "wb") as dst:
            src.seek(start * 512)
            shutil.copyfileobj(src, dst)
    r = subprocess.run(["/sbin/fsck.fat", "-n", target], capture_output=True, text=True)
    if target != path:
        os.unlink(target)
    return r.returncode, r.stdout + r.stderr


class Qmp:
    def __init__(self, path, timeout=30):
        end = time.time() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.time() > end:
                    raise
                time.sleep(0.05)
        self.f = self.sock.makefile("rw")
        json.loads(self.f.readline())
        self.call("qmp_capabilities")

    def call(self, command, **arguments):
        self.f.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.f.flush()
        while True:
            line = self.f.readline()
            if not line:
                raise RuntimeError("QEMU closed its monitor")
            reply = json.loads(line)
            if "event" in reply:
                continue
            if "error" in reply:
                raise RuntimeError("%s: %s" % (command, reply["error"].get("desc")))
            return reply.get("return")

    def hmp(self, text):
        return self.call("human-monitor-command", **{"command-line": text})


class Line:
    """One guest with its hubs, the station running in it, and the readers
    the operator has plugged."""

    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.lines = []
        self.cond = threading.Condition()
        self.readers = {}  # worker -> reader record
        self.plugged = 0
        self.serial = 0
        self.verdicts = []  # (worker, "pass"|"fail")
        self.log = open(os.path.join(scratch, "console.log"), "w")

    def start(self, job):
        with open(os.path.join(self.scratch, "guest.sh"), "w") as f:
            f.write(job)
        qmp = os.path.join(self.scratch, "qmp.sock")
        cmd = [
            "qemu-system-x86_64", "-m", "1024", "-smp", "1", "-nographic", "-no-reboot",
            "-kernel", os.environ["QMV_VM_KERNEL"], "-initrd", os.environ["QMV_VM_INITRD"],
            "-append", "console=ttyS0 quiet panic=-1 qmv.scratch=" + self.scratch,
            "-fsdev", "local,id=fs0,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=fs0,mount_tag=host",
            "-fsdev", "local,id=fs1,path=%s,security_model=none,multidevs=remap" % self.scratch,
            "-device", "virtio-9p-pci,fsdev=fs1,mount_tag=scratch",
            "-device", "qemu-xhci,id=xhci",
            "-device", "usb-hub,bus=xhci.0,port=1,id=hub1",
            "-device", "usb-hub,bus=xhci.0,port=2,id=hub2",
            "-qmp", "unix:%s,server=on,wait=off" % qmp,
        ]
        if self.args.usb_host:
            vid, pid = self.args.usb_host.split(":")
            cmd += ["-device", "usb-host,bus=xhci.0,port=3,vendorid=0x%s,productid=0x%s"
                    % (vid, pid)]
        try:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        except OSError as e:
            raise RuntimeError("QEMU cannot start: %s" % e)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.qmp = Qmp(qmp)
        except OSError as e:
            raise RuntimeError("QEMU cannot start: %s" % e)

    def _read(self):
        t0 = time.time()
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.log.write("%7.2f %s\n" % (time.time() - t0, text))
            self.log.flush()
            if not self.args.quiet:
                print(text, flush=True)
            with self.cond:
                self.lines.append(text)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def events(self, timeout):
        """The console lines as they come, until the guest ends or time is up."""
        seen = 0
        end = time.time() + timeout
        while True:
            with self.cond:
                while seen >= len(self.lines):
                    left = end - time.time()
                    if left <= 0:
                        return
                    self.cond.wait(left)
                line = self.lines[seen]
            seen += 1
            if line is None:
                return
            yield line

    # The line's actions.

    def plug(self, worker, hub, port):
        self.serial += 1
        rid = "rd%d" % self.serial
        reader = {"id": rid, "luns": [], "hub": hub, "port": port}
        self.qmp.call("device_add", driver="usb-bot", id=rid, bus="xhci.0",
                      port="%d.%d" % (hub, port))
        for lun, (product, _) in enumerate(SLOTS):
            drive = "%sd%d" % (rid, lun)
            self.qmp.hmp("drive_add 0 if=none,id=%s" % drive)
            self.qmp.call("device_add", driver="scsi-hd", id="%sl%d" % (rid, lun),
                          bus=rid + ".0", lun=lun, drive=drive, removable=True, product=product)
            reader["luns"].append(None)
        # A hot-plugged usb-bot waits for its LUNs before it shows itself.
        self.qmp.call("qom-set", path=rid, property="attached", value=True)
        self.readers[worker] = reader
        self.plugged += 1

    def insert(self, worker, kind):
        reader = self.readers[worker]
        for lun, (_, kinds) in enumerate(SLOTS):
            if kind in kinds:
                image = os.path.join(self.scratch, "card-%s-%s.img" % (reader["id"], kind))
                make_card(image, kind.upper()[:11], partitioned=lun == 0)
                self.qmp.call("blockdev-change-medium", id="%sl%d" % (reader["id"], lun),
                              filename=image, format="raw", force=True)
                reader["luns"][lun] = image
                return image
        raise RuntimeError("no slot for %s" % kind)

    def take_out(self, worker, kind=None):
        reader = self.readers[worker]
        for lun, (_, kinds) in enumerate(SLOTS):
            if reader["luns"][lun] and (kind is None or kind in kinds):
                self.qmp.call("eject", id="%sl%d" % (reader["id"], lun), force=True)
                reader["luns"][lun] = None

    def unplug(self, worker):
        reader = self.readers.pop(worker, None)
        if reader:
            self.qmp.call("device_del", id=reader["id"])

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


PANEL = re.compile(r"^\[(\d)\]  (.*)$")


def operate(line, plan, timeout):
    """Works the line as the panels ask. `plan` decides per worker where its
    readers go and what the operator does: plan(worker, event, line) may
    return False to leave a prompt unanswered."""
    exit_status = None
    for text in line.events(timeout):
        m = re.match(r"^qmv-guest: exit (\d+)", text)
        if m:
            exit_status = int(m.group(1))
            continue
        m = PANEL.match(text)
        if not m:
            continue
        worker, what = int(m.group(1)), m.group(2)
        m = re.search(r"Please Insert USB Reader at port (\d+)", what)
        if (m and worker in plan.workers and worker not in line.readers and
                line.plugged < plan.readers):
            hub, port = plan.place(worker, int(m.group(1)))
            line.plug(worker, hub, port)
            continue
        m = re.search(r"Please Insert (\S+) Card", what)
        if m and worker in line.readers and plan.act(line, worker, "insert", m.group(1)):
            line.insert(worker, m.group(1))
            continue
        m = re.search(r"Please Remove (\S+) Card", what)
        if m and worker in line.readers:
            line.take_out(worker, m.group(1))
            continue
        if "--- Test Pass. ---" in what or "*** Test Fail!!! ***" in what:
            line.verdicts.append((worker, "pass" if "Pass" in what else "fail"))
            if worker in line.readers:
                line.take_out(worker)
            continue
        if "Please Remove USB Reader" in what and worker in line.readers:
            line.take_out(worker)
            line.unplug(worker)
            continue
        plan.act(line, worker, "line", what)
    return exit_status


class Plan:
    readers = 1
    workers = range(8)  # the positions the operator plugs readers into

    def place(self, worker, port):
        return 1, port

    def act(self, line, worker, event, what):
        return True


def station_job(args, scratch, config, readers, duration):
    station = os.path.join(scratch, "station")
    os.makedirs(station, exist_ok=True)
    with open(os.path.join(station, "config.ini"), "w", newline="") as f:
        f.write(config.replace("\n", "\r\n"))
    return ("%s/qmv --headless --station-dir %s --reader-library std --max-readers %d "
            "--duration %d\n" % (args.bin, station, readers, duration))


BASE_CONFIG = """[QMV Config]
Detect Mode=1
View Num=4
Picture Only=0
USB11=1
[QMV Log]
LogCategory=4294967295
[QMV Device]
CardsToBeTested=2,4
WaitTime=%d
"""


def check(ok, what, failures):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def scenario_four(args, line, failures):
    # Four readers, two on each of two hubs: positions 1 and 2 on hub 1,
    # 3 and 4 on hub 2; every card also formatted and copied to.
    copy = os.path.join(line.scratch, "copy.bin")
    with open(copy, "wb") as f:
        f.write(os.urandom(1 << 20))
    config = BASE_CONFIG % 20 + "QuickFormat=1\nFormatLabel=QMVTEST\nCopyFileFlag=1\n" \
        "CopyFilePath=%s\n" % copy

    class Four(Plan):
        readers = 4

        def place(self, worker, port):
            return (1 if port <= 2 else 2), port

    line.start(station_job(args, line.scratch, config, 4, 240))
    status = operate(line, Four(), 300)
    check(status == 0, "the station ends with 0 (%s)" % status, failures)
    check(sorted(line.verdicts) == [(w, "pass") for w in range(4)],
          "four readers pass: %s" % line.verdicts, failures)
    text = "\n".join(l for l in line.lines if l)
    for w in range(4):
        check(len(re.findall(r"^\[%d\]  - Speed\(R/W\)" % w, text, re.M)) == 2,
              "reader %d copied to both cards" % (w + 1), failures)
    images = sorted(p for p in os.listdir(line.scratch) if p.startswith("card-rd1-"))
    check(len(images) == 2, "the first reader's two cards are there: %s" % images, failures)
    for image in images:
        status, out = fsck_card(os.path.join(line.scratch, image))
        check(status == 0, "fsck.fat -n accepts %s" % image, failures)
        check("QMVTEST" in open(os.path.join(line.scratch, image), "rb").read(1 << 22).decode(
            "latin-1"), "%s carries the label of the format" % image, failures)


def scenario_pull(args, line, failures):
    class Pull(Plan):
        readers = 2
        workers = [0]

        def act(self, plan_line, worker, event, what):
            # The first reader leaves the line the moment its SD card is in,
            # while the station starts on the card.
            if event == "insert" and plan_line.plugged == 1:
                plan_line.insert(worker, what)
                plan_line.unplug(worker)
                return False
            return True

    line.start(station_job(args, line.scratch, BASE_CONFIG % 20, 2, 120))
    status = operate(line, Pull(), 200)
    check([v for _, v in line.verdicts] == ["fail", "pass"],
          "the pulled reader fails, the next passes: %s" % line.verdicts, failures)
    check(status == 1, "the station ends with 1 (%s)" % status, failures)


def scenario_timeout(args, line, failures):
    class Nobody(Plan):
        workers = [0]

        def act(self, plan_line, worker, event, what):
            return event != "insert"

    line.start(station_job(args, line.scratch, BASE_CONFIG % 3, 1, 60))
    status = operate(line, Nobody(), 120)
    text = "\n".join(l for l in line.lines if l)
    check("* Error *  Time Out!" in text, "the card wait ends in Time Out!", failures)
    check([v for _, v in line.verdicts] == ["fail"], "the reader fails: %s" % line.verdicts,
          failures)
    check(status == 1, "the station ends with 1 (%s)" % status, failures)


def scenario_hand(args, line, failures):
    class Hand(Plan):
        readers = args.readers

    line.start(station_job(args, line.scratch, BASE_CONFIG % 20, args.readers, 3600))
    operate(line, Hand(), 3600)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True, help="the build's bin directory (qmv, std/)")
    p.add_argument("--scenario", default="hand", choices=["four", "pull", "timeout", "hand"])
    p.add_argument("--readers", type=int, default=2, help="readers to test (hand)")
    p.add_argument("--usb-host", help="VID:PID of a real USB card reader to pass into the guest")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    p.add_argument("--quiet", action="store_true", help="print only the checks")
    args = p.parse_args()
    if not shutil.which("qemu-system-x86_64") or "QMV_VM_KERNEL" not in os.environ:
        print("vm_line: QEMU or the guest kernel is missing (run scripts/vm-line.sh)",
              file=sys.stderr)
        return 1 if os.environ.get("CI") else SKIP
    scratch = tempfile.mkdtemp(prefix="qmv-vm-", dir=os.environ.get("QMV_VM_SCRATCH"))
    line = Line(args, scratch)
    failures = []
    try:
        globals()["scenario_" + args.scenario](args, line, failures)
    except RuntimeError as e:
        print("vm_line: %s" % e, file=sys.stderr)
        if "QEMU cannot start" in str(e) and not os.environ.get("CI"):
            return SKIP
        failures.append(str(e))
    finally:
        line.finish()
        print("console: %s" % os.path.join(scratch, "console.log"), flush=True)
        if not args.keep and not failures:
            shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
