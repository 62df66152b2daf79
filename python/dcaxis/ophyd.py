"""The axis as an ophyd positioner, for bluesky plans (``pip install dcaxis[ophyd]``).

    from bluesky import RunEngine
    from bluesky.plans import scan
    from dcaxis.ophyd import DcaxisMotor

    slit = DcaxisMotor("/dev/ttyACM0", name="slit", profile="slit-x.toml")
    RunEngine()(scan([], slit, 0, 10, 11))

``set(value)`` returns a status that ends when the axis stands at the target
by the profile's arrived test (tolerance and settle time), and fails with
the outcome's exception (``dcaxis.NoReplyError``, ...) when the controller
falls silent or goes away. ``stop()`` cuts in through the core's stop. A
thread polls the status (``poll`` seconds apart) for the readback's
subscribers and the moves under way.
"""
from __future__ import annotations

import threading
import time
from typing import Any, Callable, Dict, Optional, Union

from ophyd import Component, Device, Kind, PositionerBase, Signal, SignalRO  # type: ignore[import-untyped]
from ophyd.status import MoveStatus  # type: ignore[import-untyped]
from ophyd.utils import InvalidState, LimitError  # type: ignore[import-untyped]

from .axis import Axis, Move, Reading
from .controller import PathLike
from .errors import CancelledError, DcaxisError
from .profile import Profile

__all__ = ["DcaxisMotor", "MoveStopped"]


class MoveStopped(RuntimeError):
    """The move was stopped before the axis arrived."""


class _Position(SignalRO):  # type: ignore[misc]
    """The readback or the setpoint: a position in the profile's unit, described with its unit and limits."""

    def describe(self) -> Dict[str, Dict[str, Any]]:
        description: Dict[str, Dict[str, Any]] = super().describe()
        motor: DcaxisMotor = self.parent
        entry = description[self.name]
        entry.update(source=f"dcaxis:{motor.axis.path}:{self._source}", units=motor.egu,
                     precision=motor.axis.profile.decimals)
        if motor.axis.limits is not None:
            entry.update(lower_ctrl_limit=motor.low_limit, upper_ctrl_limit=motor.high_limit)
        return description

    _source = ""

    def _update(self, value: float, timestamp: float) -> None:
        Signal.put(self, value, timestamp=timestamp, force=True)


class _Readback(_Position):
    _source = "position"

    def get(self, **kwargs: Any) -> Any:
        """A fresh status read, as a read of the hardware is."""
        self.parent._refresh()
        return super().get(**kwargs)


class _Setpoint(_Position):
    _source = "target"


class _MoveSetting(Signal):  # type: ignore[misc]
    """One of the move settings (raw values of the controller), read from it and written to it."""

    def __init__(self, *args: Any, setting: str, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._setting = setting

    def get(self, **kwargs: Any) -> Any:
        self._readback = self.parent.axis.settings()[self._setting]
        return super().get(**kwargs)

    def put(self, value: Any, **kwargs: Any) -> None:
        self.parent.axis.set_setting(self._setting, value)
        super().put(self.parent.axis.settings()[self._setting], **kwargs)

    def describe(self) -> Dict[str, Dict[str, Any]]:
        description: Dict[str, Dict[str, Any]] = super().describe()
        description[self.name]["source"] = f"dcaxis:{self.parent.axis.path}:move.{self._setting}"
        return description


class DcaxisMotor(Device, PositionerBase):  # type: ignore[misc]
    """The axis of one controller (a port, or a serial number to look for) as an ophyd positioner."""

    readback = Component(_Readback, value=0.0, kind=Kind.hinted)
    setpoint = Component(_Setpoint, value=0.0, kind=Kind.normal)
    velocity = Component(_MoveSetting, setting="velocity", value=0, kind=Kind.config)
    acceleration = Component(_MoveSetting, setting="acceleration", value=0, kind=Kind.config)
    deceleration = Component(_MoveSetting, setting="deceleration", value=0, kind=Kind.config)

    def __init__(self, port_or_serial: Union[PathLike, int], *, name: str,
                 profile: Union[None, PathLike, Profile] = None, poll: float = 0.05,
                 timeout: Optional[float] = None, axis: Optional[Axis] = None, **kwargs: Any) -> None:
        self.axis = axis if axis is not None else Axis(port_or_serial, profile)
        self._lock = threading.Lock()
        self._move: Optional[Move] = None
        self._status: Optional[MoveStatus] = None
        self._poll = poll
        self._closing = threading.Event()
        self._woken = threading.Event()
        try:
            # The settle time is the profile's, inside its arrived test: ophyd's own waits nothing more.
            super().__init__("", name=name, settle_time=0.0, timeout=timeout, **kwargs)
            # As ophyd's motors do: the readback carries the motor's own name in documents.
            self.readback.name = self.name
            first = self.axis.read()
            self.setpoint._update(first.position, first.timestamp)
            self._take(first)
        except BaseException:
            self.axis.close()
            raise
        self._poller = threading.Thread(target=self._poll_loop, name=f"dcaxis-ophyd {self.name}", daemon=True)
        self._poller.start()

    # ---- what it says --------------------------------------------------------------

    @property
    def egu(self) -> str:
        return self.axis.unit

    @property
    def limits(self) -> Any:
        """The profile's soft limits; (0, 0), ophyd's word for none, without them."""
        return self.axis.limits or (0.0, 0.0)

    @property
    def settle_time(self) -> float:
        return self.axis.profile.settle_time

    @settle_time.setter
    def settle_time(self, value: float) -> None:
        raise AttributeError("the settle time is the profile's (settle_time in its [axis])")

    @property
    def precision(self) -> int:
        return self.axis.profile.decimals

    def check_value(self, value: Any) -> None:
        """``LimitError`` (ophyd's) for a target outside the limits or 32 bits, or not a number."""
        self._target_of(value)

    def _target_of(self, value: Any) -> int:
        try:
            return self.axis.target(value)
        except (TypeError, ValueError) as refused:
            raise LimitError(f"{self.name}: {refused}") from refused

    # ---- moving --------------------------------------------------------------------

    def move(self, position: Any, wait: bool = False, moved_cb: Optional[Callable[..., Any]] = None,
             timeout: Optional[float] = None) -> MoveStatus:
        target = self._target_of(position)  # refused here, before anything is sent
        status = MoveStatus(self, position, timeout=self._timeout if timeout is None else timeout, settle_time=0.0)
        if moved_cb is not None:
            status.add_callback(lambda done: moved_cb(done, obj=self))
        with self._lock:
            superseded, self._status, self._move = self._status, status, None
        _fail(superseded, MoveStopped(f"{self.name}: another move started before it arrived"))
        self.setpoint._update(self.axis.profile.units(target), time.time())
        try:
            move = self.axis.start(target)
        except DcaxisError as failure:
            self._end(status, failure)
        else:
            with self._lock:
                if self._status is status:
                    self._move = move
                    self._moving = True
            self._run_subs(sub_type=self.SUB_START, timestamp=time.time())
            self._woken.set()
        if wait:
            status.wait()
        return status

    def stop(self, *, success: bool = False) -> None:
        """Cuts in with the core's stop; the move under way ends (failed unless ``success``)."""
        try:
            self.axis.stop_now()
        finally:
            with self._lock:
                status, self._status, self._move = self._status, None, None
            if status is not None:
                if success:
                    _finish(status)
                else:
                    _fail(status, MoveStopped(f"{self.name}: stopped before it arrived"))
                self._done_moving(success=success)
            self._woken.set()

    def _end(self, status: MoveStatus, failure: Optional[BaseException]) -> None:
        with self._lock:
            if self._status is not status:
                return
            self._status, self._move, self._moving = None, None, False
        if failure is None:
            _finish(status)
        else:
            _fail(status, failure)
        self._done_moving(success=failure is None)

    def _done_moving(self, success: bool = True, timestamp: Optional[float] = None, value: Any = None,
                     **kwargs: Any) -> None:
        self._moving = False
        if success:
            self._run_subs(sub_type=self.SUB_DONE, timestamp=timestamp or time.time(), value=value)

    # ---- the status poll -------------------------------------------------------------

    def _refresh(self) -> Reading:
        """Reads the status now: the readback, its subscribers, and the move under way."""
        try:
            reading = self.axis.read()
        except DcaxisError as failure:
            with self._lock:
                status = self._status
            if status is not None and not isinstance(failure, CancelledError):
                self._end(status, failure)
            raise
        self._take(reading)
        return reading

    def _take(self, reading: Reading) -> None:
        with self._lock:
            move, status = self._move, self._status
            if move is None:
                self._moving = reading.moving
        changed = reading.position != self._position
        self.readback._update(reading.position, reading.timestamp)
        if changed:
            self._set_position(reading.position, timestamp=reading.timestamp)
        if move is not None and status is not None and move.arrived(reading):
            self._end(status, None)

    def _poll_loop(self) -> None:
        while not self._closing.is_set():
            try:
                self._refresh()
            except DcaxisError:
                pass  # the move under way has failed with it; the poll goes on for the controller's return
            self._woken.wait(self._poll)
            self._woken.clear()

    # ---- lifetime ---------------------------------------------------------------------

    def close(self) -> None:
        """Ends the poll and closes the port."""
        self._closing.set()
        self._woken.set()
        if self._poller.is_alive() and self._poller is not threading.current_thread():
            self._poller.join()
        self.axis.close()

    def destroy(self) -> None:
        self.close()
        super().destroy()

    def __enter__(self) -> "DcaxisMotor":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _finish(status: MoveStatus) -> None:
    try:
        status.set_finished()
    except InvalidState:
        pass  # ended already (its time-out ran out)


def _fail(status: Optional[MoveStatus], failure: BaseException) -> None:
    if status is None:
        return
    try:
        status.set_exception(failure)
    except InvalidState:
        pass
