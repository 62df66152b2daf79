"""The examples in C, C++ and Python, run against the virtual controller, with
what they print checked, so that they keep working as the library changes."""
from __future__ import annotations

import dataclasses
import os
import subprocess
import sys

import pytest

import dcaxis

from conftest import BUILD, ROOT, Simulator

LANGUAGES = ["c", "cpp", "python"]
FIRMWARE = ROOT / "examples" / "firmware.txt"


def run(language: str, example: str, *args: str) -> str:
    if language == "python":
        command = [sys.executable, str(ROOT / "examples" / "python" / f"{example}.py")]
    else:
        command = [str(BUILD / "examples" / f"example-{language}-{example}")]
    environment = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    done = subprocess.run(command + list(args), env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{language} {example}: {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("language", LANGUAGES)
def test_identity_prints_the_identity_and_status(sim, language):
    sim.control("identity QOVR AB LONGTEXT")
    sim.control("payload gfwv 02 05 0A 00")
    sim.control("payload gser 40 E2 01 00")
    sim.control("payload gets 02 00 02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00")
    assert run(language, "identity", sim.path) == (f"controller {sim.path}\n"
                                                   "manufacturer QOVR, model AB LONGTEXT\n"
                                                   "firmware 2.5.10, serial number 123456\n"
                                                   "state 2, position 258\n")


@pytest.mark.parametrize("language", LANGUAGES)
def test_move_returns_once_the_axis_has_stopped_at_the_target(sim, language):
    assert run(language, "move", sim.path, "12000") == "moving to 12000\nstopped at 12000\n"
    with dcaxis.Controller(sim.path) as controller:
        status = controller.status()
    assert (status.status3, status.status4) == (12000, 0)


SETTINGS = {
    "calibration_coeffs": dcaxis.CalibrationCoeffs((1, -1, 32767, -32768, 0, 12), (6, 5, 4, 3, 2, -2)),
    "pwm_freq": 65535,
    "feedback_settings": dcaxis.FeedbackSettings(65535, 255),
    "move_settings": dcaxis.MoveSettings(1, 65535, 300),
    "engine_settings": dcaxis.EngineSettings(1, 2, 65535, 4, -32768, -128, 127),
    "secure_settings": dcaxis.SecureSettings(10, 20, 65535),
    "edges_settings": dcaxis.EdgesSettings(255, 1, -1, 0x7FFFFFFF),
    "pid_settings": dcaxis.PidSettings(*range(1000, 21000, 1000), 65535),
    "sync_settings": dcaxis.SyncSettings(0x59, 4, 7, 2, 1000, 65535),
    "home_settings": dcaxis.HomeSettings(-32768, 32767, -2, 255),
}


@pytest.fixture
def two():
    with Simulator(count=2) as simulator:
        with dcaxis.Controller(simulator.paths[0]) as source:
            for group, value in SETTINGS.items():
                getattr(source, f"set_{group}")(value)
        yield simulator


def read_all(path: str) -> dict:
    with dcaxis.Controller(path) as controller:
        return {group: getattr(controller, group)() for group in SETTINGS}


def test_every_language_writes_the_same_backup(two, tmp_path):
    files = {}
    for language in LANGUAGES:
        backup = tmp_path / f"{language}.json"
        assert run(language, "settings", two.paths[0], "backup", str(backup)) == \
            f"backed up {len(SETTINGS)} groups to {backup}\n"
        files[language] = backup.read_text()
    assert files["c"] == files["cpp"] == files["python"]
    assert '  "move_settings": [1, 65535, 300],\n' in files["c"]


@pytest.mark.parametrize("written,restored", [("c", "python"), ("python", "cpp"), ("cpp", "c")])
def test_a_backup_restored_into_another_controller_gives_it_the_same_settings(two, tmp_path, written, restored):
    backup = tmp_path / "settings.json"
    run(written, "settings", two.paths[0], "backup", str(backup))
    assert read_all(two.paths[1]) != SETTINGS
    assert run(restored, "settings", two.paths[1], "restore", str(backup)) == \
        f"restored {len(SETTINGS)} groups from {backup} and saved them\n"
    assert read_all(two.paths[1]) == SETTINGS
    assert any(frame.startswith("73 61 76 65") for frame in two.frames(1))  # "save"


@pytest.mark.parametrize("language", LANGUAGES)
def test_update_writes_the_image_and_finds_the_firmware_present(sim, language):
    assert run(language, "update", sim.path, str(FIRMWARE)) == \
        f"firmware written from {FIRMWARE}\nfirmware present: yes\n"
    assert sim.control("firmware") == \
        "0000C000:31400024B240805A2001D2D32200D2E321003F40FFFF1F83FE23F93F 0000FFFE:00C0"
