"""A controller found again after its line hung up, as an unplugged cable
does: ``Controller(reconnect=True)`` looks for it by its serial number on
the port it has now (through the search path, which names a folder of this
test's own), says so in the failed call's error and sends nothing again;
``reopen()`` does the same on request and gives up at its wait."""
from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Iterator

import pytest

from conftest import Simulator

import dcaxis

# A number of this test process's own: a pty that a controller leaves may come to another test's controller.
SERIAL = 0x40000000 | os.getpid()
SERIAL_HEX = " ".join(f"{byte:02X}" for byte in SERIAL.to_bytes(4, "little"))


@pytest.fixture
def folder(tmp_path: Path) -> Iterator[Path]:
    dcaxis.set_port_search_path(str(tmp_path))
    try:
        yield tmp_path
    finally:
        dcaxis.set_port_search_path(None)


def numbered(link: Path) -> Simulator:
    simulator = Simulator(link=link)
    simulator.control(f"payload gser {SERIAL_HEX}")
    return simulator


def test_a_lost_controller_is_found_again_on_its_new_port_and_the_call_is_not_resent(folder: Path) -> None:
    with numbered(folder / "axis") as before, dcaxis.Controller(folder / "axis0", reconnect=True) as controller:
        assert "67 73 65 72" in before.frames(), "its serial number read at open"
        controller.status()
        with numbered(folder / "axis-again") as after:
            before.control("hangup")
            with pytest.raises(dcaxis.DeviceLostError) as lost:
                controller.move(5000)
            report = lost.value.reopened
            assert isinstance(report, dcaxis.ReopenReport)
            assert report.path_before == str(folder / "axis0")
            assert report.path_now == str(folder / "axis-again0") == controller.path
            assert report.port_changed and not report.restarted
            assert "back on " + str(folder / "axis-again0") in str(lost.value)
            assert "not sent again" in str(lost.value)
            assert after.frames() == ["67 65 74 69", "67 73 65 72", "67 65 74 73"], "who it is, its status, no move"
            assert controller.status().state == 2
            assert controller.last_reopen is report


def test_reopen_waits_for_the_controller_and_gives_up_at_its_wait(folder: Path) -> None:
    with numbered(folder / "axis") as before:
        controller = dcaxis.Controller.open_serial(SERIAL)
        try:
            assert controller.path == str(folder / "axis0")
            before.control("hangup")
            os.unlink(folder / "axis0")  # as an unplugged device's node goes (its pty's number may come again)
            start = time.monotonic()
            with pytest.raises(dcaxis.DeviceLostError, match=f"serial number {SERIAL}"):
                controller.reopen(wait=0.3)
            assert time.monotonic() - start >= 0.3
            with pytest.raises(dcaxis.PortError):
                controller.status()
            with numbered(folder / "axis-later"):
                report = controller.reopen(wait=60)
                assert report.path_now == str(folder / "axis-later0")
                assert "at position" in report.text, "no status read before the loss"
                controller.status()
        finally:
            controller.close()


def test_a_controller_of_another_number_on_the_old_link_is_not_taken(folder: Path) -> None:
    with numbered(folder / "axis") as before, dcaxis.Controller(folder / "axis0", reconnect=True,
                                                               reconnect_wait=0.3) as controller:
        before.control("hangup")
        os.unlink(folder / "axis0")
        with Simulator(link=folder / "axis") as stranger:  # its link takes the old name, its number is another
            with pytest.raises(dcaxis.DeviceLostError, match="not found again") as lost:
                controller.status()
            assert lost.value.reopened is None
            assert set(stranger.frames()) <= {"67 65 74 69", "67 73 65 72"}, "only asked who it is"
            # Still looked for at the next call, which fails as its port is gone.
            with pytest.raises(dcaxis.PortError, match="not found again"):
                controller.status()


def test_without_reconnect_a_lost_controller_stays_lost(folder: Path) -> None:
    with numbered(folder / "axis") as before, dcaxis.Controller(folder / "axis0") as controller:
        with numbered(folder / "axis-again"):
            before.control("hangup")
            with pytest.raises(dcaxis.DeviceLostError) as lost:
                controller.status()
            assert lost.value.reopened is None
            assert controller.path == str(folder / "axis0")
