"""The ophyd positioner in bluesky's own RunEngine, on virtual controllers:
scans and moves checked against the counts the controller received and
holds, a stop that reaches the controller, a silent controller that fails
the move rather than hanging the plan, and targets refused before anything
is sent."""
from __future__ import annotations

import math
import os
import signal
import threading
import time
from pathlib import Path
from typing import Any, Callable, List

import pytest
from bluesky.plan_stubs import mv
from bluesky.preprocessors import run_wrapper
from bluesky.plans import scan
from bluesky.utils import FailedStatus, RunEngineInterrupted
from ophyd.utils import LimitError

from dcaxis.ophyd import DcaxisMotor, MoveStopped

from conftest import Documents, Simulator, codes, moves

TOLERANCE = 0.002  # the slit profile's, in mm


def wait_for(condition: Callable[[], bool], what: str, bound: float = 30.0) -> None:
    ends = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < ends, f"still not {what} after {bound} s"
        time.sleep(0.005)


def slow(motor: DcaxisMotor) -> None:
    """100 counts a second: a move of some millimetres lasts long enough to be cut short."""
    motor.velocity.put(10)


def test_a_scan_of_eleven_points_reads_each_within_tolerance_and_describes_units_and_limits(
        sims: Simulator, slit: Path, RE: Any) -> None:
    documents = Documents()
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        sims.control("clear")
        result = RE(scan([], motor, -5, 5, 11), documents)
        assert result.exit_status == "success"
        events = documents.of("event")
        assert len(events) == 11
        for index, event in enumerate(events):
            target = -5 + index
            assert abs(event["data"]["slit"] - target) <= TOLERANCE
            assert event["data"]["slit_setpoint"] == pytest.approx(target)
        # Each point went to the controller as the profile's whole counts.
        assert [counts for _, counts in moves(sims)] == [1000 * (index - 5) for index in range(11)]
        assert motor.axis.read().counts == 5000
        (descriptor,) = documents.of("descriptor")
        for key in ("slit", "slit_setpoint"):
            entry = descriptor["data_keys"][key]
            assert (entry["units"], entry["lower_ctrl_limit"], entry["upper_ctrl_limit"], entry["dtype"]) == \
                ("mm", -20.0, 20.0, "number")
        configuration = descriptor["configuration"]["slit"]["data"]
        assert configuration == {"slit_velocity": 2000, "slit_acceleration": 0, "slit_deceleration": 0}
        assert documents.of("start")[0]["hints"]["dimensions"] == [(["slit"], "primary")]


def test_read_and_describe_share_their_keys_and_configuration_writes_the_controller(
        sims: Simulator, slit: Path) -> None:
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        assert list(motor.read()) == list(motor.describe()) == ["slit", "slit_setpoint"]
        assert list(motor.read_configuration()) == list(motor.describe_configuration()) == \
            ["slit_velocity", "slit_acceleration", "slit_deceleration"]
        assert (motor.egu, motor.limits, motor.precision, motor.settle_time) == ("mm", (-20.0, 20.0), 3, 0.02)
        motor.velocity.put(1500)
        motor.acceleration.put(40)
        # The move group as the controller holds it: setting1-3, little-endian 16-bit words.
        assert sims.control("setting gmov").replace(" ", "").lower() == "dc052800" + "0000"
        assert motor.read_configuration()["slit_velocity"]["value"] == 1500


def test_mv_of_two_axes_starts_both_before_either_arrives(sims: Simulator, slit: Path, RE: Any) -> None:
    with DcaxisMotor(sims.paths[0], name="a", profile=slit) as a, \
            DcaxisMotor(sims.paths[1], name="b", profile=slit) as b:
        slow(a)
        slow(b)
        started: List[str] = []
        for motor in (a, b):
            motor.subscribe(lambda obj, **_: started.append(obj.name), event_type=motor.SUB_START, run=False)
        arrived: List[str] = []
        for motor in (a, b):
            motor.subscribe(lambda obj, **_: arrived.append(obj.name), event_type=motor.SUB_DONE, run=False)
        # 0.3 mm at 100 counts a second: each move lasts 3 s, so a second started after
        # the first had arrived would show in the order of the subscriptions.
        result = RE(mv(a, 0.3, b, -0.3))
        assert result.exit_status == "success"
        # A move's status ends before its done callbacks run (as ophyd's own
        # positioners do it), so the second may come just after the plan.
        deadline = time.monotonic() + 10
        while len(arrived) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sorted(started[:2]) == ["a", "b"] and sorted(arrived) == ["a", "b"]
        assert (a.axis.read().counts, b.axis.read().counts) == (300, -300)
        assert abs(a.position - 0.3) <= TOLERANCE and abs(b.position + 0.3) <= TOLERANCE


def test_subscribers_and_watchers_see_the_move_go_by(sims: Simulator, slit: Path) -> None:
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        motor.velocity.put(100)  # 1000 counts a second: 2 mm in 2 s
        seen: List[float] = []
        motor.subscribe(lambda value, **_: seen.append(value), run=False)
        fractions: List[float] = []
        status = motor.set(2.0)
        status.watch(lambda fraction, **_: fractions.append(fraction))
        status.wait(timeout=60)
        assert status.success and abs(motor.position - 2.0) <= TOLERANCE
        # Readings between the start and the target, in order, ending at the target.
        between = [value for value in seen if 0 < value < 2.0]
        assert len(between) >= 3 and between == sorted(between)
        assert abs(seen[-1] - 2.0) <= TOLERANCE
        assert fractions and fractions[0] > fractions[-1] and fractions[-1] <= 0.01


def test_stop_cuts_the_move_short_and_fails_its_status(sims: Simulator, slit: Path) -> None:
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        slow(motor)
        status = motor.set(10.0)
        wait_for(lambda: motor.moving and motor.position > 0.01, "moving")
        sims.control("clear")
        motor.stop()
        # A stop with no call in flight is one write: the controller reads it a moment after.
        wait_for(lambda: "stop" in codes(sims), "the stop at the controller")
        with pytest.raises(MoveStopped):
            status.wait(timeout=10)
        standing = motor.axis.read()
        assert not standing.moving and 0 < standing.position < 10.0
        assert motor.axis.read().counts == standing.counts  # it stays where it stopped


def run_until_interrupted(RE: Any, plan: Any, documents: Documents, interrupt: Callable[[], None],
                          motor: DcaxisMotor) -> Any:
    """Runs the plan in this (the main) thread while another thread interrupts it once the axis moves."""
    def when_moving() -> None:
        wait_for(lambda: motor.moving and motor.position > 0.01, "moving")
        interrupt()

    thread = threading.Thread(target=when_moving)
    thread.start()
    try:
        return RE(plan, documents)
    finally:
        thread.join()


def test_an_aborted_plan_stops_the_axis_and_the_stop_document_says_so(sims: Simulator, slit: Path,
                                                                      RE: Any) -> None:
    documents = Documents()
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        slow(motor)
        sims.control("clear")
        try:
            run_until_interrupted(RE, run_wrapper(mv(motor, 10.0)), documents, lambda: RE.abort("by the test"),
                                  motor)
        except RunEngineInterrupted:
            pass
        wait_for(lambda: RE.state == "idle", "idle")
        # A stop with no call in flight is one write: the controller reads it a moment after.
        wait_for(lambda: "stop" in codes(sims), "the stop at the controller")
        standing = motor.axis.read()
        assert not standing.moving and 0 < standing.position < 10.0
    (stop,) = documents.of("stop")
    assert stop["exit_status"] == "abort"


def test_sigint_pauses_with_the_axis_stopped_and_abort_ends_the_run(sims: Simulator, slit: Path,
                                                                   RE: Any) -> None:
    documents = Documents()
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        slow(motor)
        sims.control("clear")

        def ctrl_c() -> None:
            # The first Ctrl-C asks for a pause at the next checkpoint, a later one (at least
            # 0.1 s after) for one at once: pressed again until the RunEngine is pausing.
            while RE.state == "running":
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.15)  # the RunEngine counts a Ctrl-C only 0.1 s after the one before

        with pytest.raises(RunEngineInterrupted):
            run_until_interrupted(RE, scan([], motor, 0, 10, 2), documents, ctrl_c, motor)
        assert RE.state == "paused"
        # A stop with no call in flight is one write: the controller reads it a moment after.
        wait_for(lambda: "stop" in codes(sims), "the stop at the controller")
        standing = motor.axis.read()
        assert not standing.moving and 0 < standing.position < 10.0
        RE.abort("interrupted")
    (stop,) = documents.of("stop")
    assert stop["exit_status"] == "abort"


def test_a_controller_falling_silent_mid_scan_fails_the_run_without_hanging(sims: Simulator, slit: Path,
                                                                            RE: Any) -> None:
    import dcaxis

    documents = Documents()
    with DcaxisMotor(sims.path, name="slit", profile=slit) as motor:
        slow(motor)

        def silence_after_third_point(name: str, document: Any) -> None:
            documents(name, document)
            if name == "event" and document["seq_num"] == 3:
                sims.control("silent on")

        with pytest.raises((FailedStatus, dcaxis.DcaxisError)) as failed:
            RE(scan([], motor, 0, 0.5, 6), silence_after_third_point)
        assert RE.state == "idle"
        cause = failed.value
        while cause is not None and not isinstance(cause, dcaxis.DcaxisError):
            cause = cause.__cause__ or (cause.args[0].exception() if cause.args and hasattr(cause.args[0], "exception")
                                        else None)
        assert isinstance(cause, (dcaxis.NoReplyError, dcaxis.DeviceLostError)), repr(failed.value)
        (stop,) = documents.of("stop")
        assert stop["exit_status"] == "fail"
        assert len(documents.of("event")) == 3
        sims.control("silent off")
        # The controller answers again: so does the motor.
        wait_for(lambda: _reads(motor), "answering again")


def _reads(motor: DcaxisMotor) -> bool:
    import dcaxis

    try:
        motor.read()
        return True
    except dcaxis.DcaxisError:
        return False


@pytest.mark.parametrize("with_profile, target", [
    (True, 20.5),                 # beyond the upper soft limit
    (True, -20.001),              # beyond the lower one
    (True, math.nan),
    (True, math.inf),
    (True, -math.inf),
    (False, 2.0 ** 31),           # counts beyond 32 bits, where no limit stands in the way
    (False, -(2.0 ** 31) - 1),
    (False, math.nan),
])
def test_a_refused_target_raises_ophyds_limit_error_and_sends_nothing(sims: Simulator, slit: Path, RE: Any,
                                                                      with_profile: bool, target: float) -> None:
    with DcaxisMotor(sims.path, name="slit", profile=slit if with_profile else None) as motor:
        sims.control("clear")
        with pytest.raises(LimitError):
            motor.check_value(target)
        with pytest.raises(LimitError):
            motor.set(target)
        with pytest.raises(LimitError):
            RE(mv(motor, target))
        assert moves(sims) == []
        assert RE.state == "idle"
