"""A device with a Profile: Position in the profile's unit, with its limits
as min and max, its unit and format; moves beyond the limits refused before
anything reaches the controller, whose received counts are checked."""
from __future__ import annotations

import struct

import pytest
import tango
from tango import DevState

from conftest import wait_state

SLIT = """[axis]
name = "slit-x"
unit = "mm"
counts_per_unit = 2000
offset = 5.0
limits = [-10.0, 50.0]
tolerance = 0.001

[fields]
velocity = "move.setting1"
"""


def moves(simulator):
    """Each move the controller received since the last "clear": its code and counts."""
    found = []
    for frame in simulator.frames():
        raw = bytes.fromhex(frame.replace(" ", ""))
        if raw[:4] in (b"move", b"movr"):
            found.append((raw[:4].decode(), struct.unpack("<i", raw[4:8])[0]))
    return found


@pytest.fixture(scope="module")
def slit(site):
    """Server instance "gamma": one device whose Profile describes its axis in mm."""
    profile = site.folder / "slit-x.toml"
    profile.write_text(SLIT)
    simulator = site.simulator("gamma", 1)
    server = site.add_server("gamma", [f"{site.folder}/gamma-0"], properties={"Profile": str(profile)})
    server.start()
    device = tango.DeviceProxy(server.devices[0])
    device.set_timeout_millis(10000)
    wait_state(device, DevState.ON)
    yield device, simulator
    server.stop()


def test_position_carries_the_profiles_unit_format_and_limits(slit):
    device, _ = slit
    config = device.get_attribute_config("Position")
    assert (config.unit, config.format) == ("mm", "%.4f")
    assert (float(config.min_value), float(config.max_value)) == (-10.0, 50.0)
    assert device.read_attribute("Position").type == tango.CmdArgType.DevDouble


def test_moves_go_in_the_profiles_unit(slit):
    device, simulator = slit
    device.Zero()
    assert device.Position == 5.0  # the offset: count 0 is 5 mm
    simulator.control("clear")
    device.Position = 12.5
    wait_state(device, DevState.ON)
    assert moves(simulator) == [("move", 15000)]
    assert device.Position == 12.5 and device.status3 == 15000
    assert "standing at 12.5000 mm" in device.status()
    simulator.control("clear")
    device.MoveRelative(-0.25)
    wait_state(device, DevState.ON)
    assert moves(simulator) == [("movr", -500)]
    assert device.Position == 12.25


@pytest.mark.parametrize("move", [
    lambda device: device.write_attribute("Position", 50.5),
    lambda device: device.write_attribute("Position", -10.5),
    lambda device: device.MoveRelative(45.0),
])
def test_a_move_beyond_the_limits_is_refused_with_nothing_sent(slit, move):
    device, simulator = slit
    device.Position = 12.5
    wait_state(device, DevState.ON)
    simulator.control("clear")
    with pytest.raises(tango.DevFailed):
        move(device)
    assert moves(simulator) == []
    assert device.status3 == 15000


def test_the_profiles_velocity_field_is_the_velocity_attribute(slit):
    device, simulator = slit
    device.write_attribute("Velocity", 1234)
    assert device.Velocity == 1234
    held = bytes.fromhex(simulator.control("setting gmov").replace(" ", ""))
    assert struct.unpack("<H", held[:2])[0] == 1234
    device.write_attribute("Velocity", 2000)
