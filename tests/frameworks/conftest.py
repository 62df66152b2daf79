"""The frameworks suite: the axis in bluesky's RunEngine with ophyd and
ophyd-async devices, each on virtual controllers (dcaxis-sim on real
pseudo-terminals) that the test starts itself.

It runs in the frameworks' own virtual environment (scripts/setup.sh makes
it); the build to test is DCAXIS_BUILD (default build/native of this tree).
"""
from __future__ import annotations

import os
import struct
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from virtual_controllers import BUILD, ROOT, Simulator  # noqa: E402,F401

os.environ.pop("DCAXIS_PROFILE", None)
os.environ["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="dcaxis-no-profiles-")

# A slit blade: micrometres as counts, soft limits well inside 32 bits.
SLIT = """[axis]
name = "slit-x"
unit = "mm"
counts_per_unit = 1000
limits = [-20.0, 20.0]
tolerance = 0.002
settle_time = 0.02
"""


@pytest.fixture
def slit(tmp_path: Path) -> Path:
    path = tmp_path / "slit.toml"
    path.write_text(SLIT)
    return path


@pytest.fixture
def sims() -> Iterator[Simulator]:
    """Two virtual controllers in one simulator."""
    with Simulator(count=2) as simulator:
        yield simulator


def moves(sim: Simulator, controller: int = 0) -> List[Tuple[str, int]]:
    """The moves a controller received since the last "clear": code and counts."""
    found = []
    for frame in sim.frames(controller):
        raw = bytes.fromhex(frame.replace(" ", ""))
        if raw[:4] in (b"move", b"movr"):
            found.append((raw[:4].decode(), struct.unpack("<i", raw[4:8])[0]))
    return found


def codes(sim: Simulator, controller: int = 0) -> List[str]:
    """The command codes a controller received since the last "clear"."""
    return [bytes.fromhex(frame.replace(" ", ""))[:4].decode("ascii", "replace") for frame in sim.frames(controller)]


class Documents:
    """A RunEngine subscriber that keeps every document by its name."""

    def __init__(self) -> None:
        self.all: List[Tuple[str, Dict[str, Any]]] = []

    def __call__(self, name: str, document: Dict[str, Any]) -> None:
        self.all.append((name, document))

    def of(self, name: str) -> List[Dict[str, Any]]:
        return [document for kind, document in self.all if kind == name]


@pytest.fixture
def RE() -> Iterator[Any]:
    from bluesky import RunEngine

    engine = RunEngine({}, call_returns_result=True)
    yield engine
    if not engine.state.is_idle:
        engine.abort()
