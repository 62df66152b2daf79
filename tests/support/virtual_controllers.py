"""Virtual controllers for the Python suites (python/tests and tests/tango):
dcaxis-sim on real pseudo-terminals, driven through its control language, and
a call run on a thread of its own while a test drives the controller.

The build to test is DCAXIS_BUILD (default build/native of this tree).
Importing this module puts this tree's bindings first on ``sys.path`` and
points them at that build's library unless DCAXIS_LIBRARY says otherwise.
"""
from __future__ import annotations

import os
import subprocess
import sys
import threading
from pathlib import Path
from types import TracebackType
from typing import Any, Callable, Dict, List, Optional, Type

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("DCAXIS_BUILD", ROOT / "build" / "native")).resolve()
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("DCAXIS_LIBRARY", str(BUILD / "libdcaxis.so"))


class Simulator:
    """One dcaxis-sim process with ``count`` controllers.

    ``link`` is a path prefix under which each controller's pty gets a
    link of its own (PREFIX0, PREFIX1, ...), as a site names its ports.
    ``paths`` are the ports, ``path`` the first. As a context manager it
    stops the simulator on leaving.
    """

    def __init__(self, count: int = 1, link: Optional[Path] = None, turnaround_us: Optional[int] = None) -> None:
        command = [str(BUILD / "dcaxis-sim"), "--count", str(count)]
        if link is not None:
            command += ["--link", str(link)]
        if turnaround_us is not None:  # at the line's own pace, each reply that long after its request
            command += ["--pace", "--turnaround", str(turnaround_us)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # Threads of a test (a poll, a stop) may drive it at once: one command and its reply at a time.
        self._control = threading.Lock()
        self.paths: List[str] = []
        for _ in range(count):
            words = self.process.stdout.readline().split()  # type: ignore[union-attr]
            assert len(words) == 3 and words[0] == "controller", f"dcaxis-sim printed {words}"
            self.paths.append(words[2])
        self.path = self.paths[0]

    def control(self, command: str, controller: int = 0) -> str:
        """Sends one control command and returns the reply, which must start with "ok"."""
        assert self.process.stdin and self.process.stdout
        with self._control:
            self.process.stdin.write(f"{controller} {command}\n")
            self.process.stdin.flush()
            reply = self.process.stdout.readline().strip()
        assert reply.startswith("ok"), f"{command!r}: {reply}"
        return reply[2:].strip()

    def frames(self, controller: int = 0) -> List[str]:
        """The frames the controller has received since the last "clear", as hex bytes."""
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

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()


def call_in_thread(call: Callable[[], Any]) -> Dict[str, Any]:
    """Runs ``call`` in a thread; the returned dict gets its "result" or "error", and "done" when it ended."""
    outcome: Dict[str, Any] = {"done": threading.Event()}

    def run() -> None:
        try:
            outcome["result"] = call()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error
        outcome["done"].set()

    threading.Thread(target=run, daemon=True).start()
    return outcome
