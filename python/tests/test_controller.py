"""The Controller object's own behaviour: its lifetime, threads, and the service calls."""
from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import dcaxis
from dcaxis import ControllerClosedError, MoveSettings

from conftest import Simulator, open_descriptors_to

FIRMWARE = (b"@0000C000\r\n31 40 00 24 B2 40 80 5A 20 01 D2 D3 22 00 D2 E3\r\n21 00 3F 40 FF FF 1F 83 FE 23 F9 3F\r\n"
            b"@0000FFFE\r\n00 C0\r\nq\r\n")
FIRMWARE_HELD = "0000C000:31400024B240805A2001D2D32200D2E321003F40FFFF1F83FE23F93F 0000FFFE:00C0"


def test_the_port_is_closed_when_the_block_ends_with_an_exception(sim):
    with pytest.raises(RuntimeError):
        with dcaxis.Controller(sim.path) as controller:
            assert open_descriptors_to(sim.path) == 1
            raise RuntimeError("a failure in the user's code")
    assert controller.closed
    assert open_descriptors_to(sim.path) == 0


def test_the_error_that_ended_the_block_is_the_one_raised(sim):
    with pytest.raises(dcaxis.DeviceLostError):
        with dcaxis.Controller(sim.path) as controller:
            sim.control("hangup")
            controller.status()
    assert controller.closed


EVERY_CALL = [
    ("stop", ()), ("zero", ()), ("home", ()), ("left", ()), ("right", ()), ("read_settings", ()),
    ("save_settings", ()), ("calibrate", ()), ("move", (5,)), ("move_by", (-5,)), ("status", ()),
    ("device_information", ()), ("firmware_version", ()), ("serial_number", ()), ("set_serial_number", (1, 2)),
    ("calibration_coeffs", ()), ("set_calibration_coeffs", ((0,) * 6, (0,) * 6)), ("pwm_freq", ()),
    ("set_pwm_freq", (1,)), ("feedback_settings", ()), ("set_feedback_settings", (1, 2)), ("move_settings", ()),
    ("set_move_settings", (1, 2, 3)), ("engine_settings", ()), ("set_engine_settings", (0,) * 7),
    ("secure_settings", ()), ("set_secure_settings", (1, 2, 3)), ("edges_settings", ()),
    ("set_edges_settings", (1, 2, 3, 4)), ("pid_settings", ()), ("set_pid_settings", (0,) * 21),
    ("sync_settings", ()), ("set_sync_settings", (0,) * 6), ("home_settings", ()), ("set_home_settings", (1, 2, 3, 4)),
    ("analog_data", ()), ("chart_data", ()), ("init", ()), ("deinit", ()), ("reset", ()),
    ("update_firmware", (FIRMWARE,)), ("write_key", (1,)), ("has_firmware", ()),
]


def test_a_closed_controller_refuses_every_call_and_sends_nothing():
    with Simulator(count=2) as simulator:
        closed = dcaxis.Controller(simulator.paths[0])
        closed.close()
        closed.close()  # a second close does nothing
        # The host hands the freed descriptor out again: a stale handle would reach this controller.
        with dcaxis.Controller(simulator.paths[1]) as other:
            simulator.control("clear", 1)
            for name, args in EVERY_CALL:
                with pytest.raises(ControllerClosedError) as raised:
                    getattr(closed, name)(*args)
                assert raised.value.path == simulator.paths[0], name
            for attribute in ("handle", "core_handle", "timeout"):
                with pytest.raises(ControllerClosedError):
                    getattr(closed, attribute)
            assert simulator.frames(1) == []
            assert other.status().state == 2


@pytest.mark.parametrize("seconds,refused", [
    (True, TypeError), (False, TypeError), ("1", TypeError), (b"1", TypeError), ([1], TypeError),
    (float("nan"), ValueError), (float("inf"), ValueError), (0, ValueError), (3601, ValueError),
], ids=["True", "False", "'1'", "b'1'", "[1]", "nan", "inf", "0", "3601"])
def test_a_timeout_is_a_number_of_seconds_and_nothing_else(sim, controller, seconds, refused):
    controller.timeout = 0.25
    with pytest.raises(refused, match="timeout"):
        controller.timeout = seconds
    assert controller.timeout == 0.25  # left as it was
    with pytest.raises(refused, match="timeout"):
        dcaxis.Controller(sim.path, timeout=seconds)
    assert open_descriptors_to(sim.path) == 1  # the fixture's alone: refused before the port opened
    assert sim.frames() == []


def test_a_controller_hands_out_no_handle_of_the_50_functions(controller):
    # Its object is the core's: as a handle of the 50 functions it would reach another port.
    with pytest.raises(dcaxis.DcaxisError, match="open_device"):
        controller.handle
    assert dcaxis.core.library().dcaxis_path(controller.core_handle).decode() == controller.path


def test_a_raw_open_sends_nothing_until_asked(sim):
    sim.control("state 0")
    sim.control("inits 1")
    with dcaxis.Controller(sim.path, raw=True) as controller:
        assert sim.frames() == []
        assert controller.status().state == 0
        controller.init()
        assert controller.status().state in (1, 2, 3)


def test_threads_sharing_one_controller_each_get_whole_answers(controller):
    controller.set_move_settings(11, 22, 33)

    def work(_: int) -> None:
        for _ in range(25):
            assert controller.move_settings() == MoveSettings(11, 22, 33)
            assert controller.device_information().manufacturer == "QOVR"

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(work, range(4)))  # re-raises a thread's failure


def test_closing_while_other_threads_call_ends_them_with_the_closed_error_only(sim):
    controller = dcaxis.Controller(sim.path)
    calls_made = threading.Semaphore(0)

    def work(_: int) -> int:
        calls = 0
        while True:
            try:
                controller.status()
            except ControllerClosedError:
                return calls
            calls += 1
            calls_made.release()

    with ThreadPoolExecutor(3) as pool:
        workers = [pool.submit(work, i) for i in range(3)]
        for _ in range(30):
            calls_made.acquire()
        controller.close()
        frames_at_close = len(sim.frames())
        assert sum(worker.result() for worker in workers) >= 30
    assert len(sim.frames()) == frames_at_close
    assert open_descriptors_to(sim.path) == 0


def test_resetting_the_locks_of_the_50_functions_leaves_a_controllers_call_alone(sim, controller):
    # The reply comes in two halves 1.5 s apart. A Controller takes no
    # machine-wide lock, so the reset neither waits for the call nor takes
    # anything from under it.
    controller.timeout = 5
    sim.control("fault split 12 1500")
    events = []

    def slow_call() -> None:
        events.append(("status", controller.status().state))

    caller = threading.Thread(target=slow_call)
    caller.start()
    sim.control("await 1")  # the request has arrived: the call is inside the library
    dcaxis.reset_locks()
    events.append(("reset", None))
    caller.join()
    assert events == [("reset", None), ("status", 2)]
    assert controller.status().state == 2


@pytest.mark.parametrize("given", ["bytes", "path"])
def test_a_firmware_image_is_written_from_bytes_or_from_a_file(sim, controller, tmp_path, given):
    image = tmp_path / "firmware.txt"
    image.write_bytes(FIRMWARE)
    controller.update_firmware(FIRMWARE if given == "bytes" else image)
    assert sim.control("firmware") == FIRMWARE_HELD
    assert controller.has_firmware() is True


def test_the_key_is_written_as_an_unsigned_32_bit_value(sim, controller):
    controller.write_key(0xDEADBEEF)
    assert sim.control("key") == "DEADBEEF"


def test_the_presence_query_answers_a_boolean(sim, controller):
    sim.control("firmware-present no")
    assert controller.has_firmware() is False


def test_the_device_list_is_a_list_of_paths():
    listed = dcaxis.list_devices()
    assert isinstance(listed, list) and all(isinstance(path, str) and path.startswith("/dev/") for path in listed)


def test_probe_accepts_a_controller_of_this_make(sim):
    assert dcaxis.probe(sim.path) is True
