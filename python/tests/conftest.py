"""Virtual controllers for the tests: dcaxis-sim on real pseudo-terminals.

The build to test is DCAXIS_BUILD (default build/native of this tree); the
bindings load that build's library unless DCAXIS_LIBRARY says otherwise.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("DCAXIS_BUILD", ROOT / "build" / "native")).resolve()
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("DCAXIS_LIBRARY", str(BUILD / "libdcaxis.so"))


class Simulator:
    """One dcaxis-sim process with N controllers, driven through its control language."""

    def __init__(self, count: int = 1, state: int = 2) -> None:
        self.process = subprocess.Popen([str(BUILD / "dcaxis-sim"), "--count", str(count), "--state", str(state)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.paths: List[str] = []
        for _ in range(count):
            words = self.process.stdout.readline().split()  # type: ignore[union-attr]
            assert len(words) == 3 and words[0] == "controller", f"dcaxis-sim printed {words}"
            self.paths.append(words[2])
        self.path = self.paths[0]

    def control(self, command: str, controller: int = 0) -> str:
        """Sends one control command and returns the reply, which must start with "ok"."""
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(f"{controller} {command}\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        assert reply.startswith("ok"), f"{command!r}: {reply}"
        return reply[2:].strip()

    def frames(self, controller: int = 0) -> List[str]:
        text = self.control("frames", controller)
        return [frame.strip() for frame in text.split("|")] if text else []

    def stop(self) -> None:
        if self.process.poll() is None:
            assert self.process.stdin
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=30)
        if self.process.stdout:
            self.process.stdout.close()


@pytest.fixture
def sim() -> Iterator[Simulator]:
    simulator = Simulator()
    try:
        yield simulator
    finally:
        simulator.stop()


@pytest.fixture
def controller(sim: Simulator) -> Iterator["object"]:
    import dcaxis

    with dcaxis.Controller(sim.path) as opened:
        sim.control("clear")
        yield opened


def open_descriptors_to(path: str) -> int:
    """How many of this process's file descriptors lead to ``path``."""
    count = 0
    for entry in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{entry}") == path:
                count += 1
        except OSError:
            pass
    return count
