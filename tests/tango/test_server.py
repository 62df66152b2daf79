"""dcaxis-tango as a TANGO user meets it: a PyTango client, through the database."""
from __future__ import annotations

import json
import os
import subprocess
import time

import pytest
import tango
from tango import DevState

from conftest import Readers, wait_state
import tango_site

MOVING, ON, FAULT = DevState.MOVING, DevState.ON, DevState.FAULT
STOP = "73 74 6f 70"


def proxy(name: str) -> tango.DeviceProxy:
    device = tango.DeviceProxy(name)
    device.set_timeout_millis(10000)
    return device


@pytest.fixture
def motor(alpha):
    """Device 0 of alpha, standing at 0 with the factory move settings."""
    device = proxy(alpha.devices[0])
    device.Stop()  # whatever a test before left running
    wait_state(device, ON)
    device.Zero()
    device.write_attribute("Velocity", 2000)
    device.write_attribute("Acceleration", 0)
    device.write_attribute("Deceleration", 0)
    return device


def test_writing_position_starts_a_move_that_ends_on_at_the_target(motor, subscribe):
    states = subscribe(motor, "State")
    positions = subscribe(motor, "Position")
    motor.write_attribute("Velocity", 500)  # 5000 steps/s: 0.8 s to the target, some sixteen polls
    began = time.monotonic()
    motor.Position = 4000
    returned = time.monotonic() - began
    states.wait_for(lambda seen: MOVING in seen and seen[-1] == ON, 20, "MOVING then ON")
    assert states.values.index(MOVING) < len(states.values) - 1
    assert motor.Position == 4000 and motor.status1 == 0
    assert returned < 0.5, f"the write took {returned:.2f} s: it waited for the move"
    positions.wait_for(lambda seen: seen and seen[-1] == 4000, 5, "the target as an event")
    between = [value for value in positions.values if 0 < value < 4000]
    assert len(between) >= 5, f"change events during the move: {positions.values}"
    assert between == sorted(between)


@pytest.mark.parametrize("threshold, value, least_step", [
    ("abs_change", "1000", lambda before: 1000),
    ("rel_change", "25", lambda before: 0.25 * abs(before)),
])
def test_change_events_follow_the_threshold_set_for_the_site(motor, subscribe, threshold, value, least_step):
    motor.MoveRelative(1000)
    wait_state(motor, ON)
    config = motor.get_attribute_config_ex("Position")[0]
    saved = config.events.ch_event.abs_change, config.events.ch_event.rel_change
    config.events.ch_event.abs_change, config.events.ch_event.rel_change = "Not specified", "Not specified"
    setattr(config.events.ch_event, threshold, value)
    motor.set_attribute_config([config])
    try:
        positions = subscribe(motor, "Position")
        motor.write_attribute("Velocity", 500)
        motor.Position = 12000
        positions.wait_for(lambda seen: seen and seen[-1] > 9000, 20, "the move as events")
        wait_state(motor, ON)
        # The first two are the value at subscription and the first one pushed after it.
        pairs = list(zip(positions.values[1:], positions.values[2:]))
        assert len(pairs) >= 4 and all(after - before >= least_step(before) for before, after in pairs), \
            positions.values
        assert motor.Position == 12000
    finally:
        config.events.ch_event.abs_change, config.events.ch_event.rel_change = saved
        motor.set_attribute_config([config])


def test_stop_halts_a_move_in_progress(motor, subscribe):
    states = subscribe(motor, "State")
    positions = subscribe(motor, "Position")
    motor.write_attribute("Velocity", 100)  # 1000 steps/s: the target is far out of reach
    motor.Position = 1_000_000
    wait_state(motor, MOVING)  # read: an event pushed at once after a subscription may be lost on TANGO's way
    # MOVING comes as soon as the controller takes the move, before the axis
    # has gone a step: the move is under way once the position has left 0.
    positions.wait_for(lambda seen: seen and seen[-1] > 0, 10, "the axis under way")
    under_way = positions.values[-1]
    before_stop = len(states.values)
    motor.Stop()
    states.wait_for(lambda seen: ON in seen[before_stop:], 10, "ON after Stop")
    halted = motor.Position
    assert under_way <= halted < 100_000
    assert motor.Speed == 0 and motor.status1 == 0
    assert motor.Position == halted


def test_stop_is_the_next_frame_while_twenty_clients_read_position(site, subscribe):
    # A controller at the line's own pace, where every status read takes milliseconds; a long poll
    # period, so that the poll itself sends hardly a frame while the readers read.
    simulator = site.simulator("paced", 1, turnaround_us=0)
    server = site.add_server("paced", [f"{site.folder}/paced-0"], {"PollPeriod": "1000"})
    server.start()
    try:
        device = proxy(server.devices[0])
        wait_state(device, ON)
        device.write_attribute("Velocity", 100)
        positions = subscribe(device, "Position")
        device.Right()
        # A poll's reading taken since the command: the readers are then served without the line.
        positions.wait_for(lambda seen: len(set(seen)) > 1, 20, "the poll's reading of the move")
        with Readers(server.devices[0], "Position") as readers:
            readers.wait_for_every_reader(3)
            simulator.control("clear")
            readers.wait_for_every_reader(3)
            device.Stop()
            sent = [frame[:11].lower() for frame in simulator.frames()]
        assert STOP in sent, sent
        # Before the stop, at most what the poll of one second sent: none of the readers' reads.
        assert sent.index(STOP) <= 1, sent
        assert not any(readers.failures), readers.failures
        wait_state(device, ON)
    finally:
        server.stop()
        simulator.stop()


def test_a_stop_that_nothing_confirms_says_so_and_waits_behind_no_reader(site, subscribe):
    simulator = site.simulator("hushed", 1)
    server = site.add_server("hushed", [f"{site.folder}/hushed-0"])
    server.start()
    try:
        device = proxy(server.devices[0])
        wait_state(device, ON)
        states = subscribe(device, "State")
        # Readers of the poll's reading and of what only the controller has.
        with Readers(server.devices[0], "Position", 10) as readers, \
                Readers(server.devices[0], "analog_value1", 5) as telemetry, \
                Readers(server.devices[0], "Velocity", 5) as settings:
            for group in (readers, telemetry, settings):
                group.wait_for_every_reader(3)
            simulator.control("silent on")
            states.wait_for(lambda seen: FAULT in seen, 60, "FAULT")
            for group in (readers, telemetry, settings):
                group.wait_for_every_reader(3)
            simulator.control("clear")
            with pytest.raises(tango.DevFailed) as unconfirmed:
                device.Stop()
            sent = [frame[:11].lower() for frame in simulator.frames()]
            simulator.control("silent off")
        error = unconfirmed.value.args[0]
        assert error.reason == "DCAXIS_CONTROLLER", error
        assert "nothing confirmed it" in error.desc and "may still be moving" in error.desc, error.desc
        assert "no reply from the controller" in error.desc, error.desc
        assert STOP in sent, sent  # the stop went out all the same
        states.wait_for(lambda seen: seen[-1] == ON, 60, "ON once it answers")
        device.Stop()  # confirmed now
    finally:
        server.stop()
        simulator.stop()


@pytest.mark.parametrize("command, moving_sign", [("Left", -1), ("Right", 1)])
def test_left_and_right_run_until_stop(motor, command, moving_sign):
    motor.command_inout(command)
    wait_state(motor, MOVING)
    # The poll's reading once the axis is under way (the first ones after the command may predate it).
    deadline = time.monotonic() + 20
    while motor.Speed * moving_sign <= 0:
        assert time.monotonic() < deadline, f"{command}: speed {motor.Speed}"
        time.sleep(0.02)
    motor.Stop()
    wait_state(motor, ON)
    assert motor.Position * moving_sign > 0


def test_home_runs_to_zero_and_zero_makes_the_position_zero(alpha, motor):
    motor.MoveRelative(-3000)
    wait_state(motor, ON)
    assert motor.Position == -3000
    motor.Zero()
    assert motor.Position == 0
    motor.MoveRelative(2500)
    wait_state(motor, ON)
    assert motor.Position == 2500
    alpha.simulator.control("clear", 0)
    motor.Home()
    # MOVING from the command on, ON once a reading taken after it shows the axis standing (an event
    # pushed at once after a subscription may be lost on TANGO's way, so the state is read).
    assert "68 6f 6d 65" in alpha.simulator.control("frames", 0).lower()  # "home" went out
    wait_state(motor, ON)
    assert motor.Position == 0


def test_move_settings_are_attributes(alpha, motor):
    simulator = alpha.simulator
    motor.write_attribute("Velocity", 1234)
    motor.write_attribute("Acceleration", 56)
    motor.write_attribute("Deceleration", 78)
    assert (motor.Velocity, motor.Acceleration, motor.Deceleration) == (1234, 56, 78)
    # What the controller holds: "gmov" payload, three little-endian 16-bit words.
    assert simulator.control("setting gmov", 0).replace(" ", "").lower().startswith("d204" "3800" "4e00")
    # A value the 16-bit field cannot hold is refused, naming the attribute, and nothing is sent.
    for name, value in (("Velocity", 70000), ("Acceleration", -1), ("Deceleration", 65536)):
        with pytest.raises(tango.DevFailed) as refused:
            motor.write_attribute(name, value)
        assert refused.value.args[0].reason == "DCAXIS_ARGUMENT"
        assert refused.value.args[0].desc.startswith(f"{name}: {value} is outside 0 to 65535")
        assert "raw" not in refused.value.args[0].desc
    assert simulator.control("setting gmov", 0).replace(" ", "").lower().startswith("d204" "3800" "4e00")


def test_status_fields_and_telemetry_are_attributes(motor):
    motor.MoveRelative(777)
    wait_state(motor, ON)
    values = {attr.name: attr.value for attr in motor.read_attributes(
        ["ControllerState", "status3", "status5", "status7", "analog_value12", "chart_value1", "Speed"])}
    assert values == {"ControllerState": 2, "status3": 777, "status5": 240, "status7": 315,
                      "analog_value12": 777, "chart_value1": 777, "Speed": 0}


def test_settings_apply_and_read_back_as_the_tool_does(site, motor):
    # The tool's own file, from a controller of factory settings, is applied and read back unchanged.
    factory = site.simulator("factory", 1)
    saved = subprocess.run([str(tango_site.BUILD / "cli" / "dcaxis"), "-q", "-d", factory.paths[0],
                            "settings", "save", "-"], capture_output=True, text=True, timeout=60)
    factory.stop()
    assert saved.returncode == 0, saved.stderr
    report = motor.ApplySettings(saved.stdout)
    assert report.splitlines() == [f"{group}: applied" for group in json.loads(saved.stdout)["settings"]]
    document = json.loads(motor.ReadSettings())
    assert document == json.loads(saved.stdout)
    assert list(document["settings"]) == [
        "calibration", "pwm", "feedback", "move", "engine", "secure", "edges", "pid", "sync", "home"]

    document["settings"]["pid"]["setting3"] = 321
    report = motor.ApplySettings(json.dumps({**document, "settings": {"pid": document["settings"]["pid"],
                                                                     "home": document["settings"]["home"]}}))
    assert report.splitlines() == ["pid: applied", "home: applied"]
    assert json.loads(motor.ReadSettings())["settings"]["pid"]["setting3"] == 321

    # A value its field cannot hold: the document is refused whole, before anything is sent.
    document["settings"]["move"]["setting1"] = 1000
    document["settings"]["pid"]["setting4"] = 70000
    with pytest.raises(tango.DevFailed) as failed:
        motor.ApplySettings(json.dumps(document))
    assert "pid setting4: 70000 is outside 0 to 65535, what the field holds" in failed.value.args[0].desc
    held = json.loads(motor.ReadSettings())["settings"]
    assert held["move"]["setting1"] != 1000 and held["pid"]["setting4"] != 70000
    document["settings"] = held

    before = motor.ReadSettings()
    broken = json.dumps(document, indent=2).replace('"setting5"', '"setting99"', 1)
    with pytest.raises(tango.DevFailed, match=r'line \d+: unknown field \\?"setting99\\?" in group .*nothing was sent'):
        motor.ApplySettings(broken)
    assert motor.ReadSettings() == before


@pytest.mark.parametrize("document, reason", [
    ("[" * 100_000 + "]" * 100_000, "line 1: nested deeper than 32 levels"),
    ('{"format_version": 1, "serial_number": ' + "7" * 5001 + ', "firmware_version": "1.4.7", "settings": {}}',
     "line 1: serial_number: outside 32 bits"),
    ('{"format_version": 1, "serial_number": 1, "firmware_version": "1.4.7",\n "settings": {"pwm": {"freq": "'
     + "9" * 5001 + '"}}}', "line 2: pwm freq: a text of 5001 characters is outside 32 bits"),
    ('{"format_version": 1, "serial_number": 1, "firmware_version": "1.4.7",\n "settings": {"pwm": {"freq": '
     + "9" * 5001 + '}}}', "line 2: pwm freq: a number of 5001 digits is outside 32 bits"),
    (" " * (1 << 20) + "{}", "larger than 1024 KiB"),
], ids=["nested 100000 deep", "a 5001-digit serial number", "a 5001-digit text", "a 5001-digit value",
        "over 1 MiB"])
def test_a_hostile_settings_document_is_refused_as_a_document(motor, document, reason):
    before = motor.ReadSettings()
    with pytest.raises(tango.DevFailed) as refused:
        motor.ApplySettings(document)
    assert refused.value.args[0].reason == "DCAXIS_DOCUMENT", refused.value.args[0]
    assert reason in refused.value.args[0].desc and "nothing was sent" in refused.value.args[0].desc
    assert motor.ReadSettings() == before


def test_store_and_restore_go_to_the_controllers_own_store(motor):
    motor.write_attribute("Velocity", 1500)
    motor.StoreSettings()
    motor.write_attribute("Velocity", 900)
    motor.RestoreSettings()
    assert motor.Velocity == 1500


def test_a_silent_controller_is_fault_with_the_reason_then_on_again(alpha, subscribe):
    device = proxy(alpha.devices[3])
    wait_state(device, ON)
    states = subscribe(device, "State")
    alpha.simulator.control("silent on", 3)
    silent_since = time.monotonic()
    try:
        # A silent status read ends at the exchange's time-out, half a second.
        states.wait_for(lambda seen: FAULT in seen, 90, "FAULT")
        assert time.monotonic() - silent_since < 10  # not the half minute of the port's own time-outs
        assert "no reply from the controller" in device.status()
        assert device.state() == FAULT
    finally:
        alpha.simulator.control("silent off", 3)
    states.wait_for(lambda seen: seen[-1] == ON, 90, "ON once it answers")
    device.Zero()
    device.MoveRelative(100)
    wait_state(device, ON)
    assert device.Position == 100


def test_a_lost_controller_is_fault_with_the_reason(site, subscribe):
    simulator = site.simulator("gone", 1)
    server = site.add_server("gone", [f"{site.folder}/gone-0"])
    server.start()
    try:
        device = proxy(server.devices[0])
        wait_state(device, ON)
        states = subscribe(device, "State")
        simulator.control("hangup")
        states.wait_for(lambda seen: FAULT in seen, 30, "FAULT")
        assert "gone-0" in device.status() and ("lost" in device.status() or "cannot open" in device.status())
        with pytest.raises(tango.DevFailed):
            device.MoveRelative(10)
    finally:
        server.stop()


def test_a_controller_plugged_back_on_another_port_is_fault_then_on_with_its_new_port(site, subscribe):
    # Its own folder of links, which the server searches: the site's folder holds every other test's too.
    folder = site.folder / "replugged"
    folder.mkdir()
    # A number of this test process's own: a pty that a controller leaves may come to another's controller.
    serial = " ".join(f"{byte:02X}" for byte in (0x40000000 | os.getpid()).to_bytes(4, "little"))
    before = tango_site.Simulator(link=folder / "before-")
    site.simulators.append(before)
    before.control(f"payload gser {serial}")
    server = site.add_server("replugged", [str(folder / "before-0")])
    server.extra_environment["DCAXIS_PORT_PATH"] = str(folder)
    server.start()
    try:
        device = proxy(server.devices[0])
        wait_state(device, ON)
        states = subscribe(device, "State")
        before.control("hangup")
        os.unlink(folder / "before-0")  # as an unplugged device's node goes
        states.wait_for(lambda seen: FAULT in seen, 30, "FAULT")
        assert "lost" in device.status(), device.status()
        after = tango_site.Simulator(link=folder / "after-")
        site.simulators.append(after)
        after.control(f"payload gser {serial}")
        states.wait_for(lambda seen: seen[-1] == ON, 60, "ON on its new port")
        assert str(folder / "after-0") in device.status(), device.status()
        frames = after.frames()
        assert frames[:3] == ["67 65 74 69", "67 73 65 72", "67 65 74 73"], "who it is, then its status first"
        after.control("clear")
        device.MoveRelative(25)
        assert "6D 6F 76 72" in after.control("frames").upper(), "commands go to the new port"
    finally:
        server.stop()


def test_init_reopens_with_the_properties_as_they_are_now(site, alpha):
    device = proxy(alpha.devices[2])
    wait_state(device, ON)
    spare = site.simulator("spare", 1)
    database = tango.Database()
    database.put_device_property(alpha.devices[2], {"Port": [f"{site.folder}/spare-0"]})
    try:
        device.Init()
        wait_state(device, ON)
        spare.control("clear")
        device.MoveRelative(321)
        assert "6d 6f 76 72" in spare.control("frames").lower()  # "movr" reached the spare controller
    finally:
        database.put_device_property(alpha.devices[2], {"Port": [f"{site.folder}/alpha-2"]})
        device.Init()
    # Back on its own port, which the first Init gave up: a port stays held by one program only.
    wait_state(device, ON)
    assert "alpha-2" in device.status()


def test_a_restarted_server_finds_every_device_through_the_database(alpha):
    alpha.stop()
    alpha.start()
    database = tango.Database()
    assert sorted(database.get_device_class_list(alpha.name)[::2][1:]) == sorted(alpha.devices)
    for name in alpha.devices:
        device = proxy(name)
        wait_state(device, ON)
        assert device.info().server_id == alpha.name


def test_two_servers_are_seen_by_one_client_through_one_database(site, alpha):
    simulator = site.simulator("beta", 2)
    beta = site.add_server("beta", [f"{site.folder}/beta-{i}" for i in range(2)], domain="lab")
    beta.start()
    database = tango.Database()
    assert {"dcaxis-tango/alpha", "dcaxis-tango/beta"} <= set(database.get_server_list("dcaxis-tango/*"))
    exported = set(database.get_device_exported_for_class("DcaxisMotor"))
    assert set(alpha.devices) | set(beta.devices) <= exported
    one, two = proxy(alpha.devices[0]), proxy(beta.devices[1])
    for device, target in ((one, 111), (two, 222)):
        wait_state(device, ON)
        device.Zero()
        device.Position = target
    for device, target in ((one, 111), (two, 222)):
        wait_state(device, ON)
        assert device.Position == target
    assert list(two.get_property("Port")["Port"]) == [f"{site.folder}/beta-1"]
    assert two.info().server_id == "dcaxis-tango/beta"
