"""Every record group through the Python layer: the dataclass fields land in the
right C fields, and come back from the right ones, through the virtual controller."""
from __future__ import annotations

import dataclasses
import struct

import pytest

import dcaxis
from dcaxis import (AnalogData, CalibrationCoeffs, ChartData, DeviceInformation, EdgesSettings, EngineSettings,
                    FeedbackSettings, FirmwareVersion, HomeSettings, MoveSettings, PidSettings, SecureSettings,
                    Status, SyncSettings)

# Each value is one the controller keeps exactly: the extremes of every wire
# width, so a field read with the wrong sign or from a neighbour shows.
SETTINGS = [
    ("calibration_coeffs", CalibrationCoeffs((1, -1, 32767, -32768, 0, 12), (6, 5, 4, 3, 2, -2))),
    ("feedback_settings", FeedbackSettings(65535, 255)),
    ("move_settings", MoveSettings(1, 65535, 300)),
    ("engine_settings", EngineSettings(1, 2, 65535, 4, -32768, -128, 127)),
    ("secure_settings", SecureSettings(10, 20, 65535)),
    ("edges_settings", EdgesSettings(255, 1, -1, 0x7FFFFFFF)),
    ("pid_settings", PidSettings(*range(1000, 21000, 1000), 65535)),
    ("sync_settings", SyncSettings(0x59, 4, 7, 2, 1000, 65535)),  # setting4 2 is bits 2-3 of 0x59
    ("home_settings", HomeSettings(-32768, 32767, -2, 255)),
]


@pytest.mark.parametrize("group,record", SETTINGS, ids=[group for group, _ in SETTINGS])
def test_a_settings_group_written_as_a_record_or_as_fields_reads_back_the_same(controller, group, record):
    setter = getattr(controller, f"set_{group}")
    setter(record)
    assert getattr(controller, group)() == record
    if not isinstance(record, CalibrationCoeffs):
        zeroed = dataclasses.replace(record, **{field.name: 0 for field in dataclasses.fields(record)})
        setter(zeroed)
        setter(*dataclasses.astuple(record))
        assert getattr(controller, group)() == record
        setter(zeroed)
        setter(**dataclasses.asdict(record))
        assert getattr(controller, group)() == record


def test_the_pwm_frequency_reads_back(controller):
    controller.set_pwm_freq(65535)
    assert controller.pwm_freq() == 65535


def test_raw_values_are_cut_to_the_wire_width_as_the_library_does(controller):
    controller.set_move_settings(70000, -1, 0xFFFFFFFF, raw=True)
    assert controller.move_settings() == MoveSettings(4464, 65535, 65535)
    controller.set_pwm_freq(-1, raw=True)
    assert controller.pwm_freq() == 65535


# A value one past what its field holds, at each width and signedness; the
# last value the field holds goes through (SETTINGS above).
OUT_OF_RANGE = [
    ("move setting1 above 16 bits", lambda c: c.set_move_settings(70000, 0, 0), "setting1=70000 is outside 0 to 65535"),
    ("move setting3 negative", lambda c: c.set_move_settings(setting1=1, setting2=2, setting3=-1),
     "setting3=-1 is outside 0 to 65535"),
    ("pwm", lambda c: c.set_pwm_freq(65536), "freq=65536 is outside 0 to 65535"),
    ("feedback 8 bits", lambda c: c.set_feedback_settings(FeedbackSettings(1, 256)), "setting2=256"),
    ("engine signed 8 bits", lambda c: c.set_engine_settings(1, 2, 3, 4, 5, -129, 0), "-129 is outside -128 to 127"),
    ("calibration signed 16 bits", lambda c: c.set_calibration_coeffs((0,) * 6, (0, 0, 0, 0, 0, 32768)),
     "coeffs_b[5]=32768 is outside -32768 to 32767"),
    ("edges signed 32 bits", lambda c: c.set_edges_settings(1, 1, 0xFFFFFFFF, 0),
     "setting3=4294967295 is outside -2147483648 to 2147483647"),
    ("sync setting4 two bits", lambda c: c.set_sync_settings(1, 2, 3, 4, 5, 6), "setting4=4 is outside 0 to 3"),
    ("home setting4 8 bits", lambda c: c.set_home_settings(0, 0, 0, 256), "setting4=256"),
    ("a position that would wrap", lambda c: c.move(4294967295), "position=4294967295"),
    ("an offset that would wrap", lambda c: c.move_by(3000000000), "offset=3000000000"),
    ("a position one past the top", lambda c: c.move(1 << 31), "does not wrap"),
]


@pytest.mark.parametrize("case,call,words", OUT_OF_RANGE, ids=[case for case, _, _ in OUT_OF_RANGE])
def test_a_value_its_field_cannot_hold_is_refused_before_anything_is_sent(sim, controller, case, call, words):
    with pytest.raises(ValueError) as raised:
        call(controller)
    assert words in str(raised.value)
    assert sim.frames() == []


def test_the_extreme_positions_are_sent_as_they_are(sim, controller):
    controller.move(-(1 << 31))
    controller.move_by((1 << 31) - 1)
    # "move" -2**31 and "movr" 2**31-1, little-endian, each before its CRC.
    assert [frame[:23] for frame in sim.frames()] == ["6D 6F 76 65 00 00 00 80", "6D 6F 76 72 FF FF FF 7F"]


BAD_ARGUMENTS = [
    ("a value above 32 bits", lambda c: c.set_move_settings(1 << 32, 0, 0), ValueError),
    ("a value below 32 bits", lambda c: c.move(-(1 << 31) - 1), ValueError),
    ("a float", lambda c: c.set_pwm_freq(1.5), TypeError),
    ("a boolean position", lambda c: c.move(True), TypeError),
    ("a boolean offset", lambda c: c.move_by(False), TypeError),
    ("too few fields", lambda c: c.set_edges_settings(1, 2, 3), TypeError),
    ("a record of another group", lambda c: c.set_move_settings(SecureSettings(1, 2, 3)), TypeError),
    ("a short calibration block", lambda c: c.set_calibration_coeffs((1, 2), (1, 2, 3, 4, 5, 6)), ValueError),
    ("a negative key", lambda c: c.write_key(-1), ValueError),
]


@pytest.mark.parametrize("case,call,error", BAD_ARGUMENTS, ids=[case for case, _, _ in BAD_ARGUMENTS])
def test_an_argument_that_cannot_be_passed_is_refused_before_anything_is_sent(sim, controller, case, call, error):
    with pytest.raises(error):
        call(controller)
    assert sim.frames() == []


def words(*values: int) -> str:
    return struct.pack(f"<{len(values)}H", *(value & 0xFFFF for value in values)).hex()


# Read-only groups: a payload the controller sends, and the record it must give.
ANALOG_WORDS = [0x8000 + word for word in range(24)]
ANALOG_ORDER = [0, 1, 2, 4, 5, 6, 7, 8, 10, 9, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21]  # words 3, 14, 22, 23 unread
READ_ONLY = [
    ("status", "gets", "FF 80 01 02 03 84 00 80 FF FF 01 00 34 12 FF FF AA BB",
     Status(255, 128, 65535, -2080177663, -32768, 1, -1, 4660, 0)),
    ("firmware_version", "gfwv", "FF 02 34 12", FirmwareVersion(255, 2, 4660)),
    ("serial_number", "gser", "FE FF FF FF", -2),
    ("chart_data", "getc", words(1, -1, 32767, -32768, 2, 3, 4, 9, 9, 9, 9, 9, 9),
     ChartData(1, -1, 32767, -32768, 2, 3, 4)),
    ("analog_data", "rdan", words(*ANALOG_WORDS),
     AnalogData(*(ANALOG_WORDS[w] if i < 10 else ANALOG_WORDS[w] - 0x10000 for i, w in enumerate(ANALOG_ORDER)))),
]


@pytest.mark.parametrize("group,code,payload,expected", READ_ONLY, ids=[group for group, *_ in READ_ONLY])
def test_a_read_only_group_maps_the_controllers_payload_to_the_records_fields(sim, controller, group, code,
                                                                              payload, expected):
    sim.control(f"payload {code} {payload}")
    assert getattr(controller, group)() == expected


def test_the_identity_texts_are_strings(sim, controller):
    sim.control("identity QOVR AB LONGTEXT")
    assert controller.device_information() == DeviceInformation("QOVR", "AB", "LONGTEXT")


def test_records_are_frozen(controller):
    status = controller.status()
    with pytest.raises(dataclasses.FrozenInstanceError):
        status.state = 0  # type: ignore[misc]


def test_the_field_tables_keep_their_earlier_names():
    assert dcaxis.records.WIRE[EdgesSettings] == {"setting1": (8, False), "setting2": (8, False),
                                                  "setting3": (32, True), "setting4": (32, True)}
    assert dcaxis.records.PWM_FREQ == (16, False)
