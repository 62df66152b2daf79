"""The README's examples of the lab frameworks, run as a user would (a
program of their own, in the frameworks' environment) against virtual
controllers, their output checked."""
from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, SLIT, Simulator
from test_epics import Server


def example(name: str) -> str:
    """The code block after the README's mark for the example NAME."""
    text = (ROOT / "README.md").read_text()
    found = re.search(rf"<!-- example: {re.escape(name)} -->\n```python\n(.*?)```", text, re.S)
    assert found, f"the README has no example {name}"
    return found.group(1)


def run(code: str, folder: Path) -> str:
    (folder / "slit-x.toml").write_text(SLIT)
    done = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_the_ophyd_example_scans_eleven_points(sims: Simulator, tmp_path: Path) -> None:
    out = run(example("ophyd").replace("/dev/ttyACM0", sims.path), tmp_path)
    assert out.split("\n")[-12:] == [f"{position:.3f} mm" for position in range(-5, 6)] + [""]


def test_the_ophyd_async_example_moves_and_locates(sims: Simulator, tmp_path: Path) -> None:
    out = run(example("ophyd-async").replace("/dev/ttyACM0", sims.path), tmp_path)
    assert out.strip().endswith("{'setpoint': 2.5, 'readback': 2.5}")


def test_the_epics_example_moves_through_channel_access(sims: Simulator, tmp_path: Path) -> None:
    (tmp_path / "served.toml").write_text(SLIT)
    server = Server(sims, tmp_path / "served.toml")
    try:
        out = run(example("epics").replace("BL1:", f"{server.prefix}:"), tmp_path)
        assert out.strip().splitlines()[-1] == "1.5 mm"
    finally:
        server.stop()
