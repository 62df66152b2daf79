"""The axis as an ophyd-async device, for bluesky plans (``pip install dcaxis[ophyd]``).

    from bluesky import RunEngine
    from bluesky.plans import scan
    from dcaxis.ophyd_async import DcaxisMotor

    RE = RunEngine()
    slit = DcaxisMotor("/dev/ttyACM0", name="slit", profile="slit-x.toml")
    RE(scan([], slit, 0, 10, 11))

Movable, Stoppable, Locatable and Readable: ``set(value)`` returns a
watchable status whose watchers see each reading of the move until the axis
has arrived by the profile's test (tolerance and settle time); it fails with
the outcome's exception when the controller falls silent. A target outside
the limits or 32 bits raises ``ValueError`` from ``set`` itself, before
anything is sent. The controller's calls run on the event loop's worker
threads, so the loop never waits for the port.
"""
from __future__ import annotations

import asyncio
from typing import Any, AsyncGenerator, Dict, Optional, Union

from bluesky.protocols import Location, Reading
from event_model import DataKey
from ophyd_async.core import (StandardReadable, StandardReadableFormat, WatchableAsyncStatus, WatcherUpdate,
                              soft_signal_r_and_setter, soft_signal_rw)

from . import axis as _axis
from .controller import PathLike
from .errors import CancelledError
from .ophyd import MoveStopped
from .profile import Profile

__all__ = ["DcaxisMotor", "MoveStopped"]


class DcaxisMotor(StandardReadable):
    """The axis of one controller (a port, or a serial number to look for) as an ophyd-async device."""

    def __init__(self, port_or_serial: Union[PathLike, int], *, name: str = "",
                 profile: Union[None, PathLike, Profile] = None, poll: float = 0.02,
                 axis: Optional[_axis.Axis] = None) -> None:
        self.axis = axis if axis is not None else _axis.Axis(port_or_serial, profile)
        self._poll = poll
        self._stopped: Optional[bool] = None  # set by stop(): whether the move counts as a success
        unit, decimals = self.axis.unit, self.axis.profile.decimals
        first = self.axis.read()
        self._target = first.position
        with self.add_children_as_readables(StandardReadableFormat.HINTED_SIGNAL):
            self.readback, self._set_readback = soft_signal_r_and_setter(float, first.position, units=unit,
                                                                         precision=decimals)
        with self.add_children_as_readables(StandardReadableFormat.CONFIG_SIGNAL):
            settings = self.axis.settings()
            self.velocity = soft_signal_rw(int, settings["velocity"], setter=self._setter("velocity"))
            self.acceleration = soft_signal_rw(int, settings["acceleration"], setter=self._setter("acceleration"))
            self.deceleration = soft_signal_rw(int, settings["deceleration"], setter=self._setter("deceleration"))
        self.setpoint, self._set_setpoint = soft_signal_r_and_setter(float, first.position, units=unit,
                                                                     precision=decimals)
        super().__init__(name=name)

    def _setter(self, setting: str) -> Any:
        async def write(value: int) -> None:
            await asyncio.to_thread(self.axis.set_setting, setting, value)
        return write

    def close(self) -> None:
        self.axis.close()

    # ---- reading -------------------------------------------------------------------

    async def _refresh(self) -> _axis.Reading:
        reading = await asyncio.to_thread(self.axis.read)
        self._set_readback(reading.position)
        return reading

    async def read(self) -> Dict[str, Reading[Any]]:
        """A fresh status read of the position."""
        await self._refresh()
        return await super().read()

    async def describe(self) -> Dict[str, DataKey]:
        described = await super().describe()
        limits = self.axis.limits
        if limits is not None:
            described[self.readback.name]["limits"] = {"control": {"low": limits[0], "high": limits[1]}}
        return described

    async def locate(self) -> Location[float]:
        reading = await self._refresh()
        return {"setpoint": self._target, "readback": reading.position}

    # ---- moving ----------------------------------------------------------------------

    def set(self, value: float, timeout: Optional[float] = None) -> WatchableAsyncStatus[float]:
        """Starts a move; ``ValueError`` (the profile's reason) before anything is sent for a
        target outside the limits or 32 bits."""
        target = self.axis.target(value)
        return WatchableAsyncStatus(self._move(target, timeout), name=self.name)

    async def _move(self, target: int, timeout: Optional[float]) -> AsyncGenerator[WatcherUpdate[float], None]:
        start = await self._refresh()
        self._stopped = None
        move = await asyncio.to_thread(self.axis.start, target)
        self._target = move.position
        self._set_setpoint(move.position)
        ends = None if timeout is None else asyncio.get_running_loop().time() + timeout
        unit, decimals = self.axis.unit, self.axis.profile.decimals
        while True:
            try:
                reading = await self._refresh()
            except CancelledError:
                if self._stopped is None:
                    raise
                reading = None
            if self._stopped is not None:
                if self._stopped:
                    return
                raise MoveStopped(f"{self.name}: stopped before it arrived")
            assert reading is not None
            span = abs(move.position - start.position)
            fraction = min(1.0, abs(move.position - reading.position) / span) if span else 0.0
            yield WatcherUpdate(current=reading.position, initial=start.position, target=move.position,
                                name=self.name, unit=unit, precision=decimals, fraction=fraction)
            if move.arrived(reading):
                return
            if ends is not None and asyncio.get_running_loop().time() > ends:
                raise TimeoutError(f"{self.name}: not at {move.position} {unit} after {timeout} s")
            await asyncio.sleep(self._poll)

    async def stop(self, success: bool = True) -> None:
        """Cuts in with the core's stop; the move under way ends (failed unless ``success``)."""
        self._stopped = success
        await asyncio.to_thread(self.axis.stop_now)
