"""Virtual controllers for the tests: dcaxis-sim on real pseudo-terminals
(tests/support/virtual_controllers.py, which the TANGO suite shares).

The build to test is DCAXIS_BUILD (default build/native of this tree); the
bindings load that build's library unless DCAXIS_LIBRARY says otherwise.
"""
from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from virtual_controllers import BUILD, ROOT, Simulator, call_in_thread  # noqa: E402,F401

# No profile of the user's or of the machine's reaches the cases: each case
# that wants one gives it.
os.environ.pop("DCAXIS_PROFILE", None)
os.environ["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="dcaxis-no-profiles-")


@pytest.fixture
def sim() -> Iterator[Simulator]:
    with Simulator() as simulator:
        yield simulator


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
