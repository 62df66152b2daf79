"""The ophyd-async device in bluesky's own RunEngine, on virtual controllers:
the same moves as the ophyd positioner's, its watchable status, locate, a
stop that reaches the controller and a silent controller that fails the run."""
from __future__ import annotations

import math
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List

import pytest
from bluesky.plan_stubs import mv
from bluesky.plans import scan
from bluesky.preprocessors import run_wrapper
from bluesky.protocols import Locatable, Movable, Readable, Stoppable
from bluesky.run_engine import call_in_bluesky_event_loop
from bluesky.utils import FailedStatus, RunEngineInterrupted

import dcaxis
from dcaxis.ophyd_async import DcaxisMotor, MoveStopped

from conftest import Documents, Simulator, codes, moves

TOLERANCE = 0.002


def wait_for(condition: Callable[[], bool], what: str, bound: float = 30.0) -> None:
    ends = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < ends, f"still not {what} after {bound} s"
        time.sleep(0.005)


@pytest.fixture
def motors(sims: Simulator, slit: Path, RE: Any) -> Iterator[List[DcaxisMotor]]:
    made = [DcaxisMotor(path, name=name, profile=slit) for path, name in zip(sims.paths, ("a", "b"))]
    for motor in made:
        call_in_bluesky_event_loop(motor.connect())
    yield made
    for motor in made:
        motor.close()


def in_loop(awaitable: Any) -> Any:
    """Awaits a coroutine or a status in the RunEngine's event loop."""
    async def awaited() -> Any:
        return await awaitable
    return call_in_bluesky_event_loop(awaited())


def in_loop_set(signal: Any, value: Any) -> None:
    async def put() -> None:
        await signal.set(value)
    call_in_bluesky_event_loop(put())


def test_it_is_movable_stoppable_locatable_and_readable(motors: List[DcaxisMotor]) -> None:
    motor = motors[0]
    for protocol in (Movable, Stoppable, Locatable, Readable):
        assert isinstance(motor, protocol)
    described = in_loop(motor.describe())
    assert list(described) == list(in_loop(motor.read())) == ["a-readback"]
    entry = described["a-readback"]
    assert (entry["units"], entry["precision"], entry["limits"]["control"]) == ("mm", 3, {"low": -20.0, "high": 20.0})
    assert set(in_loop(motor.read_configuration())) == {"a-velocity", "a-acceleration", "a-deceleration"}


def test_a_scan_of_eleven_points_reads_each_within_tolerance(sims: Simulator, motors: List[DcaxisMotor],
                                                             RE: Any) -> None:
    documents = Documents()
    motor = motors[0]
    sims.control("clear")
    assert RE(scan([], motor, -5, 5, 11), documents).exit_status == "success"
    events = documents.of("event")
    assert len(events) == 11
    for index, event in enumerate(events):
        assert abs(event["data"]["a-readback"] - (index - 5)) <= TOLERANCE
    assert [counts for _, counts in moves(sims)] == [1000 * (index - 5) for index in range(11)]
    (descriptor,) = documents.of("descriptor")
    assert descriptor["data_keys"]["a-readback"]["units"] == "mm"
    assert descriptor["data_keys"]["a-readback"]["limits"]["control"] == {"low": -20.0, "high": 20.0}
    assert in_loop(motor.locate()) == {"setpoint": 5.0, "readback": pytest.approx(5.0, abs=TOLERANCE)}


def test_mv_of_two_axes_and_the_watchers_see_the_progress(sims: Simulator, motors: List[DcaxisMotor],
                                                          RE: Any) -> None:
    a, b = motors
    for motor in motors:
        in_loop_set(motor.velocity, 100)  # 1000 counts a second
    assert sims.control("setting gmov", 1).replace(" ", "").lower().startswith("6400")
    assert RE(mv(a, 1.5, b, -1.5)).exit_status == "success"
    assert (a.axis.read().counts, b.axis.read().counts) == (1500, -1500)

    updates: List[Dict[str, Any]] = []

    async def watched() -> None:
        status = a.set(0.0)
        status.watch(lambda **update: updates.append(update))
        await status

    in_loop(watched())
    assert len(updates) >= 3
    assert all(update["initial"] == pytest.approx(1.5) and update["target"] == 0.0 for update in updates)
    currents = [update["current"] for update in updates]
    assert currents == sorted(currents, reverse=True) and abs(currents[-1]) <= TOLERANCE
    assert updates[0]["fraction"] > updates[-1]["fraction"]


def test_stop_cuts_the_move_short(sims: Simulator, motors: List[DcaxisMotor]) -> None:
    motor = motors[0]
    in_loop_set(motor.velocity, 10)

    async def stopped_move() -> None:
        status = motor.set(10.0)
        while motor.axis.read().counts < 10:
            await asyncio_sleep()
        sims.control("clear")
        await motor.stop(success=False)
        with pytest.raises(MoveStopped):
            await status

    in_loop(stopped_move())
    # A stop with no call in flight is one write: the controller reads it a moment after.
    wait_for(lambda: "stop" in codes(sims), "the stop at the controller")
    standing = motor.axis.read()
    assert not standing.moving and 0 < standing.position < 10.0


async def asyncio_sleep() -> None:
    import asyncio

    await asyncio.sleep(0.01)


def test_an_aborted_plan_stops_the_axis(sims: Simulator, motors: List[DcaxisMotor], RE: Any) -> None:
    motor = motors[0]
    in_loop_set(motor.velocity, 10)
    documents = Documents()
    sims.control("clear")

    def abort_when_moving() -> None:
        wait_for(lambda: motor.axis.read().counts > 10, "moving")
        RE.abort("by the test")

    thread = threading.Thread(target=abort_when_moving)
    thread.start()
    try:
        RE(run_wrapper(mv(motor, 10.0)), documents)
    except RunEngineInterrupted:
        pass
    finally:
        thread.join()
    # A stop with no call in flight is one write: the controller reads it a moment after.
    wait_for(lambda: "stop" in codes(sims), "the stop at the controller")
    standing = motor.axis.read()
    assert not standing.moving and 0 < standing.position < 10.0
    assert documents.of("stop")[0]["exit_status"] == "abort"


def test_a_controller_falling_silent_mid_scan_fails_the_run(sims: Simulator, motors: List[DcaxisMotor],
                                                            RE: Any) -> None:
    motor = motors[0]
    documents = Documents()

    def silence_after_third_point(name: str, document: Any) -> None:
        documents(name, document)
        if name == "event" and document["seq_num"] == 3:
            sims.control("silent on")

    with pytest.raises((FailedStatus, dcaxis.DcaxisError)):
        RE(scan([], motor, 0, 0.5, 6), silence_after_third_point)
    assert RE.state == "idle"
    assert documents.of("stop")[0]["exit_status"] == "fail"
    assert len(documents.of("event")) == 3
    sims.control("silent off")


@pytest.mark.parametrize("target", [20.5, -20.001, math.nan, math.inf, -math.inf])
def test_a_refused_target_raises_before_anything_is_sent(sims: Simulator, motors: List[DcaxisMotor], RE: Any,
                                                         target: float) -> None:
    sims.control("clear")
    with pytest.raises(ValueError):
        motors[0].set(target)
    with pytest.raises(ValueError):
        RE(mv(motors[0], target))
    assert moves(sims) == []
