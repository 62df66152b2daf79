"""The dcaxis tool against virtual controllers, on Linux and under wine.

The environment names what runs (CTest sets it, see cli/CMakeLists.txt):
  DCAXIS_CLI       the command that starts the tool, as a JSON list
                   (["/.../dcaxis"] or ["wine-run.sh", PREFIX, "/.../dcaxis.exe"])
  DCAXIS_SIM       the native simulator, which gives each controller a pty
  DCAXIS_SIM_PORT  instead: the port of `dcaxis-sim --serve`, which gives each
                   controller a COM port of the wine prefix (Windows build)
  DCAXIS_WINE      the wine runner and prefix (["wine-run.sh", PREFIX]), for the registry
"""
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOOL = json.loads(os.environ["DCAXIS_CLI"])
UNDER_WINE = "DCAXIS_SIM_PORT" in os.environ


class Result:
    def __init__(self, completed):
        self.code = completed.returncode
        # Windows programs end their lines with CR LF.
        self.out = completed.stdout.replace("\r\n", "\n")
        self.err = completed.stderr.replace("\r\n", "\n")

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return f"exit {self.code}\n--- stdout\n{self.out}--- stderr\n{self.err}"


def run_tool(*args, stdin=None, cwd=None, prefix=(), timeout=120, env=None):
    completed = subprocess.run(list(prefix) + TOOL + [str(a) for a in args], input=stdin, cwd=cwd, env=env,
                               capture_output=True, text=True, timeout=timeout)
    return Result(completed)


class NativeController:
    """One virtual controller in a simulator process of its own."""

    def __init__(self):
        self.process = subprocess.Popen([os.environ["DCAXIS_SIM"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        words = self.process.stdout.readline().split()
        assert words[:2] == ["controller", "0"], words
        self.path = words[2]

    def control(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(timeout=10)


class ServedController:
    """One virtual controller of `dcaxis-sim --serve`, on a COM port of the prefix."""

    def __init__(self):
        self.socket = socket.create_connection(("127.0.0.1", int(os.environ["DCAXIS_SIM_PORT"])), timeout=60)
        self.lines = self.socket.makefile("r", encoding="ascii", newline="\n")
        greeting = self.lines.readline().strip()
        assert greeting.startswith("ok "), greeting
        self.path = greeting[3:]
        self.port_name = self.path.split("\\")[-1]

    def control(self, line):
        self.socket.sendall((line + "\n").encode("ascii"))
        return self.lines.readline().strip()

    def close(self):
        if self.socket.fileno() >= 0:
            self.lines.close()
            self.socket.close()


def new_controller():
    return ServedController() if UNDER_WINE else NativeController()


@pytest.fixture
def controller():
    c = new_controller()
    yield c
    c.close()


@pytest.fixture
def make_controller():
    made = []

    def make():
        made.append(new_controller())
        return made[-1]

    yield make
    for c in made:
        c.close()


def frames(controller):
    """The frames the controller received, as bytes."""
    answer = controller.control("frames")
    assert answer.startswith("ok"), answer
    text = answer[2:].strip()
    return [bytes.fromhex(f.replace(" ", "")) for f in text.split(" | ")] if text else []


def codes(controller):
    """The four-letter codes of the normal-protocol frames received."""
    return [f[:4].decode("latin-1") for f in frames(controller) if len(f) >= 4]


class FakeHost:
    """A host whose serial ports are only those a test adds: on Linux a sysfs
    tree and /dev in a mount namespace of the tool's own; under wine devices
    in the prefix's registry with the port names the simulator maps."""

    REG_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\ROOT\DCAXIS_CLI_FAKE_PORT"

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.ports = []  # (name, target or None)

    def add(self, name, controller=None):
        self.ports.append((name, controller))

    def names(self):
        return [self.path_of(name, c) for name, c in self.ports]

    def path_of(self, name, controller):
        if UNDER_WINE:
            return controller.path if controller else "\\\\.\\" + name
        return "/dev/" + name

    # Under wine a port's name is the one the simulator gave its controller.
    def run(self, *args, **kwargs):
        if UNDER_WINE:
            return run_tool(*args, **kwargs)
        links = [f"{name}={c.path if c else '/nowhere/' + name}" for name, c in self.ports]
        prefix = ["unshare", "-m", "--propagation", "private", str(HERE / "fake_host_linux.sh"), *links, "--"]
        return run_tool(*args, prefix=prefix, **kwargs)

    def __enter__(self):
        if UNDER_WINE:
            self._registry("delete")
            lines = ["REGEDIT4", ""]
            for number, (name, c) in enumerate(self.ports):
                port = c.port_name if c else name
                key = f"[{self.REG_KEY}\\{number:04d}]"
                lines += [key, '"ClassGUID"="{4D36E978-E325-11CE-BFC1-08002BE10318}"', "",
                          f"[{self.REG_KEY}\\{number:04d}\\Device Parameters]", f'"PortName"="{port}"', ""]
            reg = self.tmp_path / "fake-host.reg"
            reg.write_text("\r\n".join(lines), encoding="ascii")
            subprocess.run(json.loads(os.environ["DCAXIS_WINE"]) + ["regedit", "/S", str(reg)], check=True,
                           capture_output=True, timeout=60)
        return self

    def __exit__(self, *exc):
        if UNDER_WINE:
            self._registry("delete")

    def _registry(self, _):
        subprocess.run(json.loads(os.environ["DCAXIS_WINE"]) + ["reg", "delete", self.REG_KEY, "/f"],
                       capture_output=True, timeout=60)


@pytest.fixture
def fake_host(tmp_path):
    if not UNDER_WINE and os.geteuid() != 0:
        pytest.skip("the Linux fake host needs root for its mount namespace")
    return FakeHost(tmp_path)
