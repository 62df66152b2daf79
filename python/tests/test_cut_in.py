"""What the core gives the Controller: a stop and Ctrl-C that cut into a wait,
controllers that run side by side, a time-out of the user's, a silent library,
and the same controller for asyncio."""
from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import dcaxis
from dcaxis import CancelledError, NoReplyError, aio

from conftest import ROOT, Simulator, call_in_thread

STOP = "73 74 6F 70"  # "stop"
GETS = "67 65 74 73"  # "gets"


def test_stop_now_from_another_thread_cuts_into_a_wait_and_stop_is_the_next_frame(sim, controller):
    controller.timeout = 20
    sim.control("fault silence")  # the reply to the status; the stop is answered
    waiting = call_in_thread(controller.status)
    sim.control("await 1")  # the request is on the line: the call waits for its reply
    started = time.monotonic()
    controller.stop_now()
    assert waiting["done"].wait(5), "the wait went on after stop_now"
    assert time.monotonic() - started < 5  # not the 20 s time-out
    assert isinstance(waiting.get("error"), CancelledError)
    sim.control("await 2")
    assert [frame[:11] for frame in sim.frames()] == [GETS, STOP]


def test_two_controllers_on_two_threads_run_side_by_side():
    with Simulator(count=2) as simulator, \
            dcaxis.Controller(simulator.paths[0], timeout=5) as slow, dcaxis.Controller(simulator.paths[1]) as fast:
        simulator.control("clear", 0)
        # A's reply comes in two halves 1.5 s apart; B answers meanwhile.
        simulator.control("fault split 12 1500", 0)
        a = call_in_thread(slow.status)
        simulator.control("await 1", 0)
        for _ in range(5):
            assert fast.status().state == 2
        assert not a["done"].is_set(), "B waited for A's exchange"
        assert a["done"].wait(10) and a["result"].state == 2


def test_the_time_out_is_the_users(sim, controller):
    assert controller.timeout == pytest.approx(1.0)
    controller.timeout = 0.2
    assert controller.timeout == pytest.approx(0.2)
    sim.control("silent on")
    started = time.monotonic()
    with pytest.raises(NoReplyError, match="after 0.2 s"):
        controller.status()
    assert time.monotonic() - started < 0.9  # well inside the default 1 s
    for refused in (0, -1, 4000):
        with pytest.raises(ValueError):
            controller.timeout = refused


# Every failure the library could once have written a line for, provoked in turn.
QUIET_CASES = [
    ("missing port", None, lambda tmp, c: dcaxis.Controller(str(tmp / "missing"))),
    ("a directory", None, lambda tmp, c: dcaxis.Controller(str(tmp))),
    ("silent", "silent on", lambda tmp, c: (setattr(c, "timeout", 0.2), c.status())),
    ("checksum", "fault bad-crc", lambda tmp, c: c.status()),
    ("wrong echo", "fault wrong-echo", lambda tmp, c: c.move(1)),
    ("hang-up", "fault hang-up", lambda tmp, c: c.status()),
    ("damaged image", None, lambda tmp, c: c.update_firmware(b"@0000C000\n31 40\n")),
]


@pytest.mark.parametrize("case,command,call", QUIET_CASES, ids=[case for case, _, _ in QUIET_CASES])
def test_a_failure_writes_nothing_on_standard_error(sim, controller, tmp_path, capfd, case, command, call):
    if command:
        sim.control(command)
    with pytest.raises(dcaxis.DcaxisError):
        call(tmp_path, controller)
    captured = capfd.readouterr()
    assert (captured.out, captured.err) == ("", "")


def test_the_librarys_lines_go_to_the_handler_set_and_nowhere_else(sim, controller, capfd):
    lines = []
    dcaxis.set_log(lambda level, line: lines.append((level, line)))
    try:
        with pytest.raises(dcaxis.DamagedImageError) as damaged:
            controller.update_firmware(b"@0000C000\n31 40\n")
    finally:
        dcaxis.set_log(None)
    assert lines == [(dcaxis.core.LOG_WARNING, "updater: firmware file damaged")], damaged.value
    with pytest.raises(dcaxis.DamagedImageError):
        controller.update_firmware(b"@0000C000\n31 40\n")
    assert len(lines) == 1
    assert capfd.readouterr().err == ""


CHILD = """
import signal, sys, time
# Ctrl-C raises KeyboardInterrupt, as in a program started from a terminal:
# a command started in the background by a script (the test command runs its
# suites so) inherits SIGINT ignored, and Python then leaves it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {python!r})
import dcaxis
controller = dcaxis.Controller({path!r}, timeout=30)
print("open", flush=True)
sys.stdin.readline()  # the controller falls silent meanwhile
started = time.monotonic()
try:
    controller.status()
except KeyboardInterrupt:
    print("interrupted after %.2f s" % (time.monotonic() - started), flush=True)
    controller.close()
    sys.exit(0)
print("no interrupt", flush=True)
sys.exit(1)
"""


def test_ctrl_c_ends_a_wait_on_a_silent_controller_at_once(sim):
    script = CHILD.format(python=str(ROOT / "python"), path=sim.path)
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "open"
        sim.control("silent on")
        sim.control("clear")
        child.stdin.write("go\n")
        child.stdin.flush()
        sim.control("await 1")  # the child's "gets" is on the line, and waits
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, (out, err)
    seconds = float(out.split()[2])
    assert seconds < 2, out  # not the 30 s time-out
    assert err == ""


# ---- asyncio -------------------------------------------------------------------


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def test_asyncio_a_cancelled_call_that_waits_behind_another_is_never_sent_and_the_other_goes_on(sim):
    async def main():
        async with await aio.Controller.open(sim.path, timeout=20) as controller:
            sim.control("clear")
            sim.control("fault silence")  # the status waits for its reply
            waiting = asyncio.ensure_future(controller.status())
            await asyncio.get_running_loop().run_in_executor(None, sim.control, "await 1")
            queued = asyncio.ensure_future(controller.move(500))
            await asyncio.sleep(0)  # the move's task has run up to its wait behind the status
            queued.cancel()
            with pytest.raises(asyncio.CancelledError):
                await queued
            assert not waiting.done(), "the cancel of the move ended the status"
            await controller.stop_now()
            with pytest.raises(CancelledError):
                await asyncio.wait_for(waiting, 5)
            await controller.zero()  # the queue goes on after the skipped move
            assert [frame[:11] for frame in sim.frames()] == [GETS, STOP, "7A 65 72 6F"], "the move went out"

    run(main())


@pytest.mark.parametrize("cut", ["cancel", "stop_now", "interrupt"])
def test_asyncio_a_cut_on_a_paced_line_leaves_no_late_reply_for_the_calls_after_it(cut):
    async def main(simulator):
        # A time-out no busy machine makes a reading miss: what is tested is which reply each call takes.
        async with await aio.Controller.open(simulator.path, timeout=10) as controller:
            simulator.control("clear")
            reading = asyncio.ensure_future(controller.pid_settings())
            # Its reply comes a turn-around after the request: the cut lands before it.
            await asyncio.get_running_loop().run_in_executor(None, simulator.control, "await 1")
            if cut == "cancel":
                reading.cancel()
                expected = asyncio.CancelledError
            else:
                await controller.stop_now() if cut == "stop_now" else controller.interrupt()
                expected = CancelledError
            with pytest.raises(expected):
                await reading
            for _ in range(5):
                assert (await controller.status()).state == 2
            codes = [bytes.fromhex(frame[:11]).decode() for frame in simulator.frames()]
            assert codes == ["gpid"] + (["stop"] if cut == "stop_now" else []) + ["gets"] * 5

    with Simulator(turnaround_us=300_000) as simulator:
        run(main(simulator))


def test_asyncio_controllers_answer_side_by_side_without_blocking_the_loop():
    async def main(simulator):
        async with await aio.Controller.open(simulator.paths[0], timeout=5) as slow, \
                await aio.open(simulator.paths[1]) as fast:
            simulator.control("clear", 0)
            simulator.control("fault split 12 1500", 0)
            slow_status = asyncio.ensure_future(slow.status())
            await asyncio.get_running_loop().run_in_executor(None, simulator.control, "await 1", 0)
            for _ in range(5):
                assert (await fast.status()).state == 2
            assert not slow_status.done()
            await fast.set_move_settings(dcaxis.MoveSettings(1, 2, 3))
            assert await fast.move_settings() == dcaxis.MoveSettings(1, 2, 3)
            assert (await slow_status).state == 2
        assert slow.closed and fast.closed

    with Simulator(count=2) as simulator:
        run(main(simulator))


def test_asyncio_stop_now_cuts_into_a_call_and_a_cancelled_task_ends_its_wait(sim):
    async def main():
        async with await aio.Controller.open(sim.path, timeout=20) as controller:
            sim.control("clear")
            sim.control("fault silence")
            waiting = asyncio.ensure_future(controller.status())
            await asyncio.get_running_loop().run_in_executor(None, sim.control, "await 1")
            await controller.stop_now()
            with pytest.raises(CancelledError):
                await asyncio.wait_for(waiting, 5)
            assert [frame[:11] for frame in sim.frames()] == [GETS, STOP]
            # A task cancelled while it waits: the library's wait ends too (nothing is sent).
            # The next call first waits for what the controller may still send of the
            # reply that was cut, up to that call's time-out; this one never sends it.
            controller.timeout = 3
            sim.control("fault silence")
            waiting = asyncio.ensure_future(controller.status())
            await asyncio.get_running_loop().run_in_executor(None, sim.control, "await 3")
            started = time.monotonic()
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            assert time.monotonic() - started < 2.5  # not the 3 s time-out
            assert (await controller.status()).state == 2
            assert [frame[:11] for frame in sim.frames()] == [GETS, STOP, GETS, GETS]

    run(main())
