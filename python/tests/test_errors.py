"""Each failure as the exception it becomes, and what the exception carries."""
from __future__ import annotations

import errno
import os

import pytest

import dcaxis
from dcaxis import core
from dcaxis import (BadDataError, ChecksumError, DamagedImageError, DeviceInformation, DeviceLostError,
                    ExchangeError, MoveSettings, NoReplyError, NotThisMakeError, OpenError, ShortReplyError, Status,
                    WrongEchoError)

from conftest import open_descriptors_to

# control command, the call, exception, C function, result, the unverified values or None
FAULTS = [
    ("fault bad-crc", lambda c: c.status(), ChecksumError, "get_status", -3, Status),
    ("fault bad-crc", lambda c: c.move_settings(), ChecksumError, "get_move_settings", -3, MoveSettings),
    ("fault bad-crc", lambda c: c.device_information(), ChecksumError, "get_device_information", -3,
     DeviceInformation),
    ("fault bad-crc", lambda c: c.serial_number(), ChecksumError, "get_serial_number", -3, int),
    ("fault wrong-echo", lambda c: c.status(), WrongEchoError, "get_status", -1, None),
    ("fault wrong-echo", lambda c: c.move(100), WrongEchoError, "command_move", -1, None),
    ("fault wrong-echo", lambda c: c.set_move_settings(1, 2, 3), WrongEchoError, "set_move_settings", -1, None),
    ("silent on", lambda c: c.stop(), NoReplyError, "command_stop", -1, None),
    ("fault partial 7", lambda c: c.status(), ShortReplyError, "get_status", -1, None),
    # A wrong reply to the presence query: nothing unverified to hand back.
    ("fault-on presence reply 00 00 31 67 6D 6D 00 00", lambda c: c.has_firmware(), ChecksumError, "has_firmware",
     -3, None),
]

# What each class was caught as before it was refined; those clauses still catch it.
BASES = {ChecksumError: BadDataError, WrongEchoError: ExchangeError, NoReplyError: ExchangeError,
         ShortReplyError: ExchangeError}


@pytest.mark.parametrize("command,call,error,function,result,values", FAULTS,
                         ids=[f"{command} {function}" for command, _, _, function, *_ in FAULTS])
def test_a_failure_raises_its_exception_with_the_function_and_result(sim, controller, command, call, error,
                                                                     function, result, values):
    sim.control(command)
    with pytest.raises(error) as raised:
        call(controller)
    assert type(raised.value) is error
    assert isinstance(raised.value, BASES[error])
    assert (raised.value.function, raised.value.result, raised.value.path) == (function, result, sim.path)
    if values is None:
        assert getattr(raised.value, "values", None) is None
    else:
        assert isinstance(raised.value.values, values)


def test_the_detail_of_an_outcome_comes_with_its_exception(sim, controller):
    controller.status()
    sim.control("fault partial 7")
    with pytest.raises(ShortReplyError) as short:
        controller.status()
    # "gets": four bytes of echo, the 18-byte payload and its checksum.
    assert (short.value.received, short.value.expected) == (7, 24)
    assert "short reply: 7 of 24 bytes" in str(short.value)
    sim.control("fault wrong-echo")
    with pytest.raises(WrongEchoError) as wrong:
        controller.status()
    assert wrong.value.came[:3] == b"get" and wrong.value.came != b"gets"
    sim.control("silent on")
    controller.timeout = 0.3
    with pytest.raises(NoReplyError) as silent:
        controller.status()
    assert str(silent.value) == f"status(): no reply from the controller on {sim.path} after 0.3 s"


def test_an_errors_outcome_and_detail_read_as_words(sim, controller):
    sim.control("fault partial 7")
    with pytest.raises(ShortReplyError) as short:
        controller.status()
    assert short.value.outcome == core.SHORT_REPLY == 2  # still the core's number
    assert (str(short.value.outcome), f"{short.value.outcome}") == ("SHORT_REPLY", "SHORT_REPLY")
    assert repr(short.value.detail) == "<dcaxis_outcome SHORT_REPLY received=7 expected=24>"
    sim.control("fault wrong-echo")
    with pytest.raises(WrongEchoError) as wrong:
        controller.status()
    assert repr(wrong.value.detail).startswith("<dcaxis_outcome WRONG_ECHO received=24 expected=24 came=67 65 74")
    with pytest.raises(OpenError) as missing:
        dcaxis.Controller(sim.path + "-missing")
    assert str(missing.value.__cause__.outcome) == "PORT_ERROR"
    assert "system_code=2 system_text='No such file or directory'" in repr(missing.value.__cause__.detail)


# Each call as a program writes it, and the name its failure's message starts with.
CALLED = [
    (lambda c: c.status(), "status()"), (lambda c: c.move_by(5), "move_by()"), (lambda c: c.move(5), "move()"),
    (lambda c: c.stop(), "stop()"), (lambda c: c.set_move_settings(1, 2, 3), "set_move_settings()"),
    (lambda c: c.serial_number(), "serial_number()"), (lambda c: c.init(), "init()"),
    (lambda c: c.device_information(), "device_information()"),
]


@pytest.mark.parametrize("call,named", CALLED, ids=[named for _, named in CALLED])
def test_a_failures_message_names_the_python_call_and_function_keeps_the_c_name(sim, controller, call, named):
    controller.timeout = 0.2
    sim.control("silent on")
    with pytest.raises(NoReplyError) as silent:
        call(controller)
    assert str(silent.value).startswith(f"{named}: no reply from the controller on {sim.path}"), silent.value
    assert not str(silent.value).startswith(("get_", "command_")), silent.value  # the C function's name


@pytest.mark.parametrize("raw", [False, True])
def test_an_open_error_names_the_constructor(tmp_path, raw):
    with pytest.raises(OpenError) as raised:
        dcaxis.Controller(tmp_path / "ttyACM9", raw=raw)
    assert str(raised.value).startswith(f"Controller({'raw=True' if raw else ''}): cannot open the port at "), \
        raised.value


def test_the_unverified_values_are_those_the_controller_sent(sim, controller):
    controller.set_move_settings(11, 22, 33)
    sim.control("fault bad-crc")
    with pytest.raises(ChecksumError) as raised:
        controller.move_settings()
    assert raised.value.values == MoveSettings(11, 22, 33)


# "hangup" drops the line between two calls, "fault hang-up" during a reply.
@pytest.mark.parametrize("command", ["hangup", "fault hang-up"])
def test_a_line_that_goes_away_is_a_lost_device_on_every_later_call(sim, controller, command):
    sim.control(command)
    for _ in range(2):
        with pytest.raises(DeviceLostError) as raised:
            controller.status()
        assert (raised.value.function, raised.value.result) == ("get_status", -4)
        assert "device lost" in str(raised.value)


@pytest.mark.parametrize("command", ["hangup", "fault hang-up"])
def test_the_path_of_a_line_gone_away_leads_nowhere_not_to_a_pty_made_after_it(sim, controller, command):
    # Opened again by its path, as a host reconnects, a line gone away must not
    # be some other program's pty that took its number (the kernel gives out
    # the lowest free one): it leads nowhere while its controller lives.
    sim.control(command)
    with pytest.raises(DeviceLostError):
        controller.status()
    controller.close()  # the host lets go of the line, as one does before opening it again
    master, slave = os.openpty()
    try:
        assert os.ttyname(slave) != sim.path
        with pytest.raises(OpenError) as raised:
            dcaxis.Controller(sim.path)
        assert raised.value.errno == errno.ENOENT
    finally:
        os.close(master)
        os.close(slave)


def test_a_port_of_another_make_is_refused_and_closed_again(sim):
    sim.control("identity ABCD 01 DCAX0001")
    with pytest.raises(NotThisMakeError) as raised:
        dcaxis.Controller(sim.path)
    assert raised.value.manufacturer == "ABCD"
    assert raised.value.path == sim.path
    assert open_descriptors_to(sim.path) == 0
    assert dcaxis.probe(sim.path) is False


def test_a_port_of_another_make_opens_when_not_checked(sim):
    sim.control("identity ABCD 01 DCAX0001")
    with dcaxis.Controller(sim.path, check_make=False) as controller:
        assert controller.device_information().manufacturer == "ABCD"


def test_a_missing_port_is_an_open_error_that_says_why_and_nothing_goes_to_standard_error(capfd, tmp_path):
    missing = str(tmp_path / "ttyACM9")
    for raw in (False, True):
        with pytest.raises(OpenError) as raised:
            dcaxis.Controller(missing, raw=raw)
        assert (raised.value.function, raised.value.result) == ("open_raw_device" if raw else "open_device", -1)
        assert isinstance(raised.value, OSError) and raised.value.errno == errno.ENOENT
    assert capfd.readouterr().err == ""


def open_error_of(path: str, raw: bool) -> OpenError:
    with pytest.raises(OpenError) as raised:
        dcaxis.Controller(path, raw=raw)
    return raised.value


@pytest.mark.parametrize("raw", [False, True], ids=["open_device", "open_raw_device"])
def test_an_open_error_carries_the_hosts_errno(sim, tmp_path, raw):
    (tmp_path / "directory").mkdir()
    (tmp_path / "file").write_text("")
    cases = [(tmp_path / "missing", errno.ENOENT), (tmp_path / "directory", errno.EISDIR),
             (tmp_path / "file", errno.ENOTTY)]
    for path, code in cases:
        error = open_error_of(str(path), raw)
        assert (error.errno, error.strerror, error.path) == (code, os.strerror(code), str(path)), path
        assert str(error).endswith(f"cannot open the port at {path}: {os.strerror(code)}"), error
    # A port that opens, with a controller that never becomes ready: no host error to carry.
    if not raw:
        sim.control("state 0")
        sim.control("inits 0")
        error = open_error_of(sim.path, raw)
        assert error.errno is None and "ready state" in str(error)


@pytest.mark.parametrize("call", [dcaxis.Controller, dcaxis.probe], ids=["Controller", "probe"])
def test_a_path_with_a_nul_is_refused_rather_than_cut_short(sim, call):
    # The library would read the path up to the NUL: the port before it.
    with pytest.raises(ValueError, match="null"):
        call(sim.path + "\0-another")
    assert open_descriptors_to(sim.path) == 0
    assert sim.frames() == []


def test_an_argument_the_library_refuses_is_a_bad_argument_error_that_says_why(sim, controller):
    # No public call sends it (each checks its arguments first): the status is a group the controller only reports.
    with pytest.raises(dcaxis.BadArgumentError) as raised:
        controller._write_values("set_status", core.GROUP_STATUS, [0] * 9)
    assert isinstance(raised.value, ValueError)
    assert (raised.value.function, raised.value.result) == ("set_status", -1)
    assert raised.value.reason == "not a group that is written"
    assert str(raised.value) == "set_status(): argument refused: not a group that is written"
    assert sim.frames() == []


def test_a_damaged_firmware_image_is_bad_data(sim, controller):
    with pytest.raises(DamagedImageError) as raised:
        controller.update_firmware(b"@0000C000\n31 40\n")  # no closing "q" line
    assert isinstance(raised.value, BadDataError)
    assert (raised.value.function, raised.value.result) == ("command_update_firmware", -3)
    assert raised.value.reason and raised.value.reason in str(raised.value)
    assert sim.frames() == []



# Every public class with the bases an ``except`` clause of earlier releases
# may name, and what it carries beyond the function, result and path.
HIERARCHY = [
    (dcaxis.LibraryNotFoundError, (dcaxis.DcaxisError, OSError), ()),
    (dcaxis.ControllerClosedError, (dcaxis.DcaxisError, ValueError), ()),
    (dcaxis.BadArgumentError, (dcaxis.DcaxisError, ValueError), ()),
    (OpenError, (dcaxis.DcaxisError, OSError), ("errno",)),
    (NotThisMakeError, (dcaxis.DcaxisError,), ("manufacturer",)),
    (NoReplyError, (ExchangeError,), ()),
    (ShortReplyError, (ExchangeError,), ()),
    (WrongEchoError, (ExchangeError,), ()),
    (dcaxis.PortError, (ExchangeError, OSError), ("errno",)),
    (dcaxis.CancelledError, (ExchangeError,), ()),
    (DamagedImageError, (BadDataError,), ()),
    (ChecksumError, (BadDataError,), ("values",)),
    (DeviceLostError, (dcaxis.DcaxisError,), ()),
    (ExchangeError, (dcaxis.DcaxisError,), ()),
    (BadDataError, (dcaxis.DcaxisError,), ()),
]


CARRIED = {"errno": errno.EBUSY, "manufacturer": "ABCD", "values": MoveSettings(1, 2, 3)}


@pytest.mark.parametrize("cls,bases,carries", HIERARCHY, ids=[cls.__name__ for cls, *_ in HIERARCHY])
def test_each_class_keeps_its_bases_and_takes_what_it_carries_by_position_or_name(cls, bases, carries):
    for base in bases:
        assert issubclass(cls, base), base
    made = [cls("the message", "get_status", -1, "/dev/ttyACM0", *[CARRIED[name] for name in carries]),
            cls("the message", "get_status", -1, "/dev/ttyACM0", **{name: CARRIED[name] for name in carries})]
    for error in made:
        assert str(error) == "the message"  # OSError's kind too: the message names the reason itself
        assert (error.function, error.result, error.path) == ("get_status", -1, "/dev/ttyACM0")
        assert all(getattr(error, name) == CARRIED[name] for name in carries)
    with pytest.raises(TypeError):
        cls("the message", "get_status", -1, "/dev/ttyACM0", *range(len(carries) + 1))
    with pytest.raises(TypeError):
        cls("the message", unknown=1)
    if "errno" in carries:
        error = cls("the message", errno=errno.EBUSY)
        assert (error.errno, error.strerror) == (errno.EBUSY, os.strerror(errno.EBUSY))
        assert cls("the message").strerror is None


def test_an_exception_without_an_outcome_has_empty_detail_not_a_crash():
    assert (ShortReplyError("m").received, ShortReplyError("m").expected) == (0, 0)
    assert WrongEchoError("m").came == b""
    assert (DamagedImageError("m").line, DamagedImageError("m").reason) == (0, "")
