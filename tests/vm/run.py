#!/usr/bin/env python3
"""The library on real kernel drivers: boots a QEMU guest whose USB serial
adapter (ftdi_sio, ttyUSB0) and 16550 UART (8250, ttyS1) lead to virtual
controllers on this host's ptys, runs tests/vm/guest_cases.cpp in it and
checks its closing "N passed, M failed" line.

Usage: tests/vm/run.py [BUILD]   (default build/native, built beforehand)

Installs what it lacks (scripts/setup.sh vm), unpacks a Debian kernel into
BUILD/vm/kernel without installing it, builds an initramfs with the guest
program and BUILD's libdcaxis.so, and starts the controllers and QEMU, which
it stops again by their own process ids. KVM is tried first with a short
bounded boot (a KVM guest may hang on a machine that is itself virtual),
then TCG. The guest asks for unplugs and replugs on its console; they go to
QEMU's monitor (QMP). Exit status 0 only when every case passed.
"""
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
KVM_BOOT_BOUND = 20     # seconds until the guest's first line of its own
TCG_BOOT_BOUND = 120
RUN_BOUND = 300         # seconds from boot to the closing line
# The modules the guest loads, with what they depend on: xHCI for QEMU's USB
# controller, ftdi_sio for its serial adapter; dummy_hcd, the ACM gadget
# function and cdc-acm for a real ttyACM0 through the USB stack (the gadget's
# own configfs among their dependencies). The 8250 driver is built in.
WANTED_MODULES = ["xhci-pci", "ftdi_sio", "dummy_hcd", "libcomposite", "usb_f_acm", "cdc-acm"]
# What of the kernel package is unpacked: the kernel, the USB drivers and configfs.
UNPACKED = ["./boot/vmlinuz-*", "./lib/modules/*/kernel/drivers/usb/*", "./lib/modules/*/kernel/fs/configfs/*"]
UNPACKED_MARK = "complete-usb-configfs"  # a tree unpacked with less is unpacked again
SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed$")


def log(text):
    print(f"vm: {text}", flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


# ---- the kernel ------------------------------------------------------------

def kernel_package():
    """The versioned image package that linux-image-amd64 stands for, or None."""
    found = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True)
    for line in found.stdout.splitlines():
        name = line.strip().removeprefix("Depends:").strip()
        if line.strip().startswith("Depends:") and name.startswith("linux-image-"):
            return name
    return None


def download_kernel(download):
    """The package's name and its .deb in `download`; the package lists are
    brought up to date once if they name no kernel or one the mirror lacks."""
    for attempt in range(2):
        package = kernel_package()
        if package:
            log(f"downloading {package}")
            fetched = subprocess.run(["apt-get", "download", "-qq", package], cwd=download, capture_output=True,
                                     text=True)
            if fetched.returncode == 0:
                return package, next(download.glob("*.deb"))
            print(fetched.stderr, file=sys.stderr)
        if attempt == 0:
            log("apt-get update, then again")
            run(["apt-get", "update", "-qq"])
    raise SystemExit("vm: could not download a Debian kernel (linux-image-amd64)")


def unpack_kernel(cache):
    """BUILD/vm/kernel/PACKAGE with boot/vmlinuz-* and the USB modules."""
    package = kernel_package()
    if package and (cache / package / UNPACKED_MARK).exists():
        return cache / package
    shutil.rmtree(cache, ignore_errors=True)
    download = cache / "download"
    download.mkdir(parents=True)
    package, deb = download_kernel(download)
    tree = cache / package
    tree.mkdir()
    # Only the kernel and the USB drivers: the whole package is 400 MB unpacked.
    contents = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", str(tree), "--wildcards", *UNPACKED], stdin=contents.stdout)
    if contents.wait() != 0:
        raise SystemExit(f"vm: dpkg-deb could not read {deb}")
    shutil.rmtree(download)
    (tree / UNPACKED_MARK).touch()
    return tree


def module_order(tree):
    """The wanted modules and their dependencies, each after what it needs.
    The package has no modules.dep (depmod runs when it is installed), so
    each module's own "depends=" field is read."""
    files = {path.stem.replace("_", "-"): path for path in tree.glob("lib/modules/*/kernel/**/*.ko")}
    order = []

    def visit(name):
        key = name.replace("_", "-")
        if key not in files:
            raise SystemExit(f"vm: module {name} is not among the kernel package's modules unpacked")
        if files[key] in order:
            return
        found = re.search(rb"(?:^|\0)depends=([^\0]*)", files[key].read_bytes())
        for needed in (found.group(1).decode().split(",") if found else []):
            if needed:
                visit(needed)
        order.append(files[key])

    for name in WANTED_MODULES:
        visit(name)
    return order


# ---- the initramfs -----------------------------------------------------------

def shared_libraries(program):
    """The files the dynamic loader maps for `program`, loader included."""
    listing = run(["ldd", str(program)], capture_output=True, text=True).stdout
    paths = []
    for line in listing.splitlines():
        found = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if found:
            paths.append(Path(found.group(1)))
    return paths


def build_initramfs(work, program, modules):
    stage = work / "initramfs"
    shutil.rmtree(stage, ignore_errors=True)
    for folder in ["bin", "dev", "proc", "sys", "tmp", "modules"]:
        (stage / folder).mkdir(parents=True)
    shutil.copy2(shutil.which("busybox") or "/bin/busybox", stage / "bin" / "busybox")
    shutil.copy2(ROOT / "tests" / "vm" / "init.sh", stage / "init")
    shutil.copy2(program, stage / "dcaxis_vm_cases")
    # At the paths the host's loader finds them, the build tree's library too.
    for library in shared_libraries(program):
        target = stage / library.relative_to("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(library.resolve(), target)
    for module in modules:
        shutil.copy2(module, stage / "modules" / module.name)
    (stage / "modules" / "order").write_text("".join(module.name + "\n" for module in modules))
    names = sorted(str(path.relative_to(stage)) for path in stage.rglob("*"))
    image = work / "initramfs.cpio"
    with open(image, "wb") as out:
        run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=stage, input="\n".join(names).encode(),
            stdout=out)
    return image


# ---- the virtual controllers ---------------------------------------------------

class controllers:
    """dcaxis-sim with two controllers; 0 goes behind ttyUSB0, 1 behind ttyS1
    (and, relayed in the guest, behind the ACM gadget's ttyACM0). Each has a
    serial number of its own, so that finding one by its number never finds
    the other."""

    def __init__(self, build):
        self.process = subprocess.Popen([str(build / "dcaxis-sim"), "--count", "2"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.paths = []
        for _ in range(2):
            words = self.process.stdout.readline().split()
            if len(words) != 3 or words[0] != "controller":
                raise SystemExit(f"vm: dcaxis-sim printed {words}")
            self.paths.append(words[2])
        self.control("1 payload gser 2A 2A 00 00")  # 10794

    def control(self, line):
        self.process.stdin.write(line + "\n")
        answer = self.process.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError(f"dcaxis-sim answered {answer!r} to {line!r}")
        return answer

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


# ---- QEMU ----------------------------------------------------------------------

class line_socket:
    """One accepted connection from QEMU, read line by line."""

    def __init__(self, listener, bound):
        listener.settimeout(bound)
        self.connection, _ = listener.accept()
        self.pending = b""

    def send(self, data):
        self.connection.sendall(data)

    def read_line(self, bound):
        """A line without its end; None at the end of the stream; raises TimeoutError."""
        deadline = time.monotonic() + bound
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.connection.settimeout(left)
            chunk = self.connection.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")


class monitor:
    """QEMU's machine protocol: commands, and the events they cause."""

    def __init__(self, connection):
        self.connection = connection
        self.events = []
        self.read()  # the greeting
        self.execute("qmp_capabilities")

    def read(self, bound=10):
        line = self.connection.read_line(bound)
        if line is None:
            raise RuntimeError("QEMU closed its monitor")
        return json.loads(line)

    def execute(self, command, **arguments):
        self.connection.send(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            message = self.read()
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise RuntimeError(f"{command}: {message['error']}")
            elif "return" in message:
                return message["return"]

    def await_event(self, name, device, bound=20):
        deadline = time.monotonic() + bound
        while True:
            for event in self.events:
                if event["event"] == name and event.get("data", {}).get("device") == device:
                    self.events.remove(event)
                    return
            self.events.append(self.read(max(0.1, deadline - time.monotonic())))


class guest:
    def __init__(self, work, kernel, initramfs, sims, accel):
        self.work = work
        for name in ["console.sock", "qmp.sock"]:
            (work / name).unlink(missing_ok=True)
        listeners = {}
        for name in ["console", "qmp"]:
            listeners[name] = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listeners[name].bind(str(work / f"{name}.sock"))
            listeners[name].listen(1)
        cpu = ["-accel", "kvm", "-cpu", "host"] if accel == "kvm" else ["-accel", "tcg", "-cpu", "max"]
        command = [
            "qemu-system-x86_64", *cpu, "-m", "256", "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", str(kernel), "-initrd", str(initramfs),
            "-append", "console=ttyS0 8250.nr_uarts=4 loglevel=4 panic=-1",
            "-chardev", f"socket,id=console,path={work / 'console.sock'}", "-serial", "chardev:console",
            "-chardev", f"serial,id=c1,path={sims.paths[1]}", "-device", "isa-serial,chardev=c1,index=1",
            "-device", "qemu-xhci",
            "-chardev", f"serial,id=c0,path={sims.paths[0]}", "-device", "usb-serial,chardev=c0,id=ser0",
            "-chardev", f"socket,id=qmp,path={work / 'qmp.sock'}", "-mon", "chardev=qmp,mode=control",
        ]
        self.qemu_log = open(work / f"qemu-{accel}.log", "w")
        self.process = subprocess.Popen(command, stdout=self.qemu_log, stderr=subprocess.STDOUT)
        try:
            self.console = line_socket(listeners["console"], 10)
            self.monitor = monitor(line_socket(listeners["qmp"], 10))
        except (OSError, TimeoutError, RuntimeError) as error:
            self.stop()
            raise RuntimeError(f"QEMU did not connect ({error}); see {self.qemu_log.name}")
        finally:
            for listener in listeners.values():
                listener.close()
        self.console_path = work / f"console-{accel}.log"
        self.console_log = open(self.console_path, "w")
        self.lines = queue.Queue()
        threading.Thread(target=self._read_console, daemon=True).start()

    def _read_console(self):
        while True:
            try:
                line = self.console.read_line(RUN_BOUND + TCG_BOOT_BOUND)
            except (OSError, TimeoutError):
                line = None
            if line is None:
                self.lines.put(None)
                return
            self.console_log.write(line + "\n")
            self.console_log.flush()
            self.lines.put(line)

    def next_line(self, deadline):
        """The console's next line; None when it ends; raises queue.Empty at the deadline."""
        return self.lines.get(timeout=max(0.0, deadline - time.monotonic()))

    def answer(self, request):
        self.console.send(f"@@done {request}\n".encode())

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.qemu_log.close()


def serve(request, machine, sims):
    """What the guest asked for, done on this side."""
    if request == "silence":
        sims.control("0 clear")
        sims.control("0 silent on")
    elif request in ("unplug", "unplug-after-request"):
        if request == "unplug-after-request":
            sims.control("0 await 1 60000")  # the guest's request has arrived: its call now waits
        machine.monitor.execute("device_del", id="ser0")
        machine.monitor.await_event("DEVICE_DELETED", "ser0")
    elif request == "replug":
        sims.control("0 silent off")
        machine.monitor.execute("device_add", driver="usb-serial", chardev="c0", id="ser0")
    else:
        raise RuntimeError(f"unknown request {request!r}")


def boot(work, kernel, initramfs, sims, accel):
    """A guest that has reached its own first line, or None."""
    try:
        machine = guest(work, kernel, initramfs, sims, accel)
    except RuntimeError as error:
        log(f"{accel}: {error}")
        return None
    bound = KVM_BOOT_BOUND if accel == "kvm" else TCG_BOOT_BOUND
    deadline = time.monotonic() + bound
    try:
        while True:
            line = machine.next_line(deadline)
            if line is None:
                break
            if line.startswith("@@guest up"):
                return machine
    except queue.Empty:
        log(f"{accel}: no sign of the guest within {bound} s")
    machine.process.kill()
    machine.stop()
    return None


def run_cases(machine, sims):
    """The guest's closing counts (or None) and the number of requests the
    host could not serve; every line of the guest goes to our output."""
    deadline = time.monotonic() + RUN_BOUND
    summary = None
    host_failures = 0
    try:
        while True:
            line = machine.next_line(deadline)
            if line is None:
                return summary, host_failures
            if line.startswith("@@host "):
                request = line.removeprefix("@@host ").strip()
                try:
                    serve(request, machine, sims)
                except (RuntimeError, OSError, TimeoutError) as error:
                    print(f"FAIL host side of {request}: {error}", flush=True)
                    host_failures += 1
                machine.answer(request)
                continue
            print(line, flush=True)
            found = SUMMARY.match(line)
            if found:
                summary = (int(found.group(1)), int(found.group(2)))
    except queue.Empty:
        print(f"vm: the guest gave no closing line within {RUN_BOUND} s", flush=True)
        return summary, host_failures


def main():
    build = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build" / "native"
    program = build / "tests" / "dcaxis_vm_cases"
    if not program.exists() or not (build / "dcaxis-sim").exists():
        raise SystemExit(f"vm: {program} or dcaxis-sim missing: build {build} first")
    if subprocess.run([str(ROOT / "scripts" / "setup.sh"), "vm"]).returncode != 0:
        raise SystemExit("vm: scripts/setup.sh vm could not install what the guest needs")
    work = build / "vm"
    work.mkdir(exist_ok=True)
    for stale in work.glob("console-*.log"):
        stale.unlink()
    tree = unpack_kernel(work / "kernel")
    kernel = next(tree.glob("boot/vmlinuz-*"))
    initramfs = build_initramfs(work, program, module_order(tree))

    sims = controllers(build)
    machine = None
    try:
        # DCAXIS_VM_ACCEL=tcg skips the KVM attempt where KVM is known to hang.
        kvm = os.access("/dev/kvm", os.R_OK | os.W_OK) and os.environ.get("DCAXIS_VM_ACCEL", "") != "tcg"
        for accel in (["kvm"] if kvm else []) + ["tcg"]:
            log(f"booting {kernel.name} under {accel.upper()}")
            machine = boot(work, kernel, initramfs, sims, accel)
            if machine:
                break
        if not machine:
            for attempt in sorted(work.glob("console-*.log")):
                print(f"---- {attempt.name} ----\n" + attempt.read_text(errors="replace"))
            raise SystemExit("vm: the guest did not boot")
        summary, host_failures = run_cases(machine, sims)
    finally:
        if machine:
            machine.stop()
        sims.stop()

    console = machine.console_path.read_text(errors="replace")
    problems = []
    if summary is None:
        problems.append("the guest printed no closing line")
    elif summary[1] or summary[0] == 0:
        problems.append(f"{summary[1]} guest cases failed")
    if host_failures:
        problems.append("the host could not do what the guest asked")
    # The console is never probed: a probe's request ("geti") would show here.
    if "geti" in console:
        problems.append("a probe wrote onto the console")
    if problems:
        print("---- guest console ----\n" + console + "---- end of console ----")
        raise SystemExit("vm: " + "; ".join(problems))
    log("every guest case passed")


if __name__ == "__main__":
    main()
