"""dcaxis-epics: a Channel Access server with one motor record per axis (``pip install dcaxis[epics]``).

    dcaxis-epics --prefix BL1 --profile slit=slit-x.toml slit=/dev/ttyACM0

serves ``BL1:slit`` (the record's VAL) and its fields ``BL1:slit.RBV``,
``.DMOV``, ``.STOP``, ``.VELO`` ... as the motor record's clients (ophyd's
EpicsMotor, pyepics, display managers) expect them. Positions are in the
profile's unit, its limits are HLM/LLM, a target outside them or 32 bits is
refused with nothing sent. RBV, DRBV, RRBV and MOVN follow each status read
(``--poll`` seconds apart); DMOV goes 0 on a move and 1 once the profile's
arrived test holds or the axis stands after a stop. A controller that falls
silent or goes away turns the record's severity INVALID with status COMM, and
back when it answers again.

The axis's calibration is its profile's: puts to MRES, OFF, DIR, FOFF, SET,
HLM and LLM are refused rather than letting a client move the axis's zero or
limits behind the profile. VELO and ACCL are the controller's move settings
(velocity and acceleration) in its own units. HOMF and HOMR both start the
controller's one homing move.
"""
from __future__ import annotations

import argparse
import asyncio
import logging
import sys
from typing import Any, Dict, List, Optional, Sequence

from caproto import AlarmSeverity, AlarmStatus  # type: ignore[import-untyped]
from caproto.asyncio.server import run  # type: ignore[import-untyped]
from caproto.server import PVGroup, pvproperty  # type: ignore[import-untyped]

from .axis import Axis, Move, Reading
from .errors import CancelledError, DcaxisError
from .records import to_position

__all__ = ["AxisRecord", "main"]

# The motor record's status bits (MSTA) this server sets.
MSTA_DIRECTION_POSITIVE = 1 << 0
MSTA_DONE = 1 << 1
MSTA_PROBLEM = 1 << 9
MSTA_MOVING = 1 << 10
MSTA_COMM_ERROR = 1 << 12


class AxisRecord(PVGroup):  # type: ignore[misc]
    """The motor record of one axis, named PREFIX:NAME."""

    motor = pvproperty(value=0.0, name="", record="motor", precision=3)

    def __init__(self, prefix: str, *, axis: Axis, poll: float = 0.05, description: str = "",
                 **kwargs: Any) -> None:
        super().__init__(prefix, **kwargs)
        self.axis = axis
        self.poll = poll
        self.description = description or axis.profile.name or prefix
        self._move: Optional[Move] = None
        self._stopping = False
        self._starting = False
        self._silent = False
        self._direction_positive = True
        self._moving = False

    # ---- what the record says ---------------------------------------------------------

    @property
    def fields(self) -> Any:
        return self.motor.field_inst

    async def _describe(self) -> None:
        fields, profile = self.fields, self.axis.profile
        decimals = profile.decimals
        low, high = self.axis.limits or (0.0, 0.0)  # 0 and 0: the record's word for none
        # The target's control limits are those clients (EpicsMotor's limits) read as the axis's.
        await self.motor.write_metadata(precision=decimals, units=profile.unit, lower_ctrl_limit=low,
                                        upper_ctrl_limit=high)
        for prop in fields.pvdb.values():
            if hasattr(prop, "precision"):
                await prop.write_metadata(precision=decimals)
        for position in (fields.user_readback_value, fields.dial_readback_value, fields.dial_desired_value):
            await position.write_metadata(units=profile.unit)
        await self._write(fields.description, self.description[:40])
        await self._write(fields.engineering_units, profile.unit)
        await self._write(fields.display_precision, decimals)
        await self._write(fields.motor_step_size, 1.0 / profile.counts_per_unit, verify_value=False)
        await self._write(fields.user_low_limit, low, verify_value=False)
        await self._write(fields.user_high_limit, high, verify_value=False)
        await self._write(fields.dial_low_limit, low)
        await self._write(fields.dial_high_limit, high)
        settings = await asyncio.to_thread(self.axis.settings)
        await self._write(fields.velocity, settings["velocity"], verify_value=False)
        await self._write(fields.seconds_to_velocity, settings["acceleration"], verify_value=False)
        reading = await asyncio.to_thread(self.axis.read)
        await self._write(self.motor, reading.position, verify_value=False)
        await self._write(fields.dial_desired_value, reading.position, verify_value=False)
        await self._write(fields.raw_desired_value, reading.counts, verify_value=False)
        await self._write(fields.done_moving_to_value, 1)
        await self._show(reading)

    async def _show(self, reading: Reading) -> None:
        fields = self.fields
        if self._silent:
            self._silent = False
            await self._alarm(AlarmStatus.NO_ALARM, AlarmSeverity.NO_ALARM)
        await self._write(fields.user_readback_value, reading.position)
        await self._write(fields.dial_readback_value, reading.position)
        await self._write(fields.raw_readback_value, reading.counts)
        if reading.moving != self._moving or fields.motor_is_moving.value != int(reading.moving):
            self._moving = reading.moving
            await self._write(fields.motor_is_moving, int(reading.moving))
        await self._status_bits()

    async def _status_bits(self) -> None:
        bits = MSTA_DIRECTION_POSITIVE if self._direction_positive else 0
        if self.fields.done_moving_to_value.value:
            bits |= MSTA_DONE
        if self._moving:
            bits |= MSTA_MOVING
        if self._silent:
            bits |= MSTA_PROBLEM | MSTA_COMM_ERROR
        if self.fields.motor_status.value != bits:
            await self._write(self.fields.motor_status, bits)

    async def _write(self, prop: Any, value: Any, **options: Any) -> None:
        await prop.write(value, **options)
        # The fields of a record share one alarm, which a field's write clears:
        # while the controller is silent it is set again after each.
        if self._silent:
            await self._alarm(AlarmStatus.COMM, AlarmSeverity.INVALID_ALARM)

    async def _alarm(self, status: Any, severity: Any) -> None:
        fields = self.fields
        for prop in (self.motor, fields.user_readback_value, fields.dial_readback_value,
                     fields.raw_readback_value, fields.done_moving_to_value, fields.motor_is_moving):
            await prop.write_metadata(status=status, severity=severity)

    async def _done(self) -> None:
        if not self.fields.done_moving_to_value.value:
            await self._write(self.fields.done_moving_to_value, 1)

    # ---- the status poll --------------------------------------------------------------

    @motor.startup  # type: ignore[untyped-decorator,no-redef]
    async def motor(self, instance: Any, async_lib: Any) -> None:
        await self._describe()
        # On a fixed cadence, so that the monitors see the poll rate whatever a read takes;
        # a poll that fell behind starts the cadence anew rather than catching up in a burst.
        loop = asyncio.get_running_loop()
        due = loop.time()
        while True:
            try:
                await self._poll_once()
            except Exception:  # noqa: BLE001 - the poll outlives any one failure, and says what it was
                logging.getLogger("dcaxis.epics").exception("%s: a status poll failed", self.prefix)
            due += self.poll
            if due < loop.time():
                due = loop.time()
            await asyncio.sleep(due - loop.time())

    async def _poll_once(self) -> None:
        try:
            reading = await asyncio.to_thread(self.axis.read)
        except CancelledError:
            return  # a stop cut in; the next read shows where the axis stands
        except DcaxisError:
            if not self._silent:
                self._silent = True
                self._move = None
                await self._alarm(AlarmStatus.COMM, AlarmSeverity.INVALID_ALARM)
                await self._done()
                await self._status_bits()
            return
        await self._show(reading)
        move = self._move
        if move is not None and move.arrived(reading):
            self._move = move = None
        # Done: no move under way or being started, and the axis stands (after an
        # arrival, a stop, a homing move or a move of another client's).
        if move is None and not self._starting and not reading.moving:
            if self._stopping:
                # As the motor record does after a stop: the target becomes where the axis stands.
                self._stopping = False
                await self._write(self.motor, reading.position, verify_value=False)
                await self._write(self.fields.dial_desired_value, reading.position, verify_value=False)
            await self._done()
        await self._status_bits()

    # ---- moving -----------------------------------------------------------------------

    async def _start(self, target: int) -> float:
        position = self.axis.profile.units(target)
        self._stopping = False
        self._starting = True
        try:
            return await self._send_move(target, position)
        finally:
            self._starting = False

    async def _send_move(self, target: int, position: float) -> float:
        self._direction_positive = position >= self.fields.user_readback_value.value
        await self._write(self.fields.done_moving_to_value, 0)
        await self._write(self.fields.direction_of_travel, int(self._direction_positive))
        try:
            self._move = await asyncio.to_thread(self.axis.start, target)
        except DcaxisError:
            self._move = None
            await self._done()
            raise
        await self._write(self.fields.dial_desired_value, position, verify_value=False)
        await self._write(self.fields.raw_desired_value, target, verify_value=False)
        return position

    @motor.putter  # type: ignore[untyped-decorator,no-redef]
    async def motor(self, instance: Any, value: float) -> float:
        return await self._start(self.axis.target(value))  # ValueError: refused, nothing sent

    @motor.fields.dial_desired_value.putter  # type: ignore[untyped-decorator]
    async def _put_dial_desired_value(fields: Any, instance: Any, value: float) -> None:
        record: AxisRecord = fields.parent.group
        position = await record._start(record.axis.target(value))
        await record._write(record.motor, position, verify_value=False)

    @motor.fields.raw_desired_value.putter  # type: ignore[untyped-decorator]
    async def _put_raw_desired_value(fields: Any, instance: Any, value: int) -> None:
        record: AxisRecord = fields.parent.group
        counts = to_position(int(value), "RVAL")
        position = await record._start(record.axis.target(record.axis.profile.units(counts)))
        await record._write(record.motor, position, verify_value=False)

    async def stop(self) -> None:
        """Cuts in with the core's stop; DMOV goes 1 once the axis stands."""
        self._move = None
        self._stopping = True
        await asyncio.to_thread(self.axis.stop_now)

    @motor.fields.stop.putter  # type: ignore[untyped-decorator]
    async def _put_stop(fields: Any, instance: Any, value: int) -> int:
        if value:
            await fields.parent.group.stop()
        return 0

    @motor.fields.stop_pause_move_go.putter  # type: ignore[untyped-decorator]
    async def _put_stop_pause_move_go(fields: Any, instance: Any, value: Any) -> Any:
        if str(value) in ("Stop", "Pause", "0", "1"):
            await fields.parent.group.stop()
        return value

    @motor.fields.velocity.putter  # type: ignore[untyped-decorator]
    async def _put_velocity(fields: Any, instance: Any, value: float) -> int:
        await asyncio.to_thread(fields.parent.group.axis.set_setting, "velocity", int(value))
        return int(value)

    @motor.fields.seconds_to_velocity.putter  # type: ignore[untyped-decorator]
    async def _put_seconds_to_velocity(fields: Any, instance: Any, value: float) -> int:
        await asyncio.to_thread(fields.parent.group.axis.set_setting, "acceleration", int(value))
        return int(value)

    @motor.fields.home_forward.putter  # type: ignore[untyped-decorator]
    async def _put_home_forward(fields: Any, instance: Any, value: int) -> int:
        record: AxisRecord = fields.parent.group
        return await record._home(value)

    @motor.fields.home_reverse.putter  # type: ignore[untyped-decorator]
    async def _put_home_reverse(fields: Any, instance: Any, value: int) -> int:
        record: AxisRecord = fields.parent.group
        return await record._home(value)

    async def _home(self, value: int) -> int:
        if value:
            self._move = None
            self._stopping = True  # DMOV goes 1 once the homing move stands
            await self._write(self.fields.done_moving_to_value, 0)
            await asyncio.to_thread(self.axis.controller.home)
        return 0

    # The calibration is the profile's: refused.
    @motor.fields.motor_step_size.putter  # type: ignore[untyped-decorator]
    async def _put_motor_step_size(fields: Any, instance: Any, value: Any) -> None:
        _refuse("MRES")

    @motor.fields.user_offset.putter  # type: ignore[untyped-decorator]
    async def _put_user_offset(fields: Any, instance: Any, value: Any) -> None:
        _refuse("OFF")

    @motor.fields.user_direction.putter  # type: ignore[untyped-decorator]
    async def _put_user_direction(fields: Any, instance: Any, value: Any) -> None:
        _refuse("DIR")

    @motor.fields.offset_freeze_switch.putter  # type: ignore[untyped-decorator]
    async def _put_offset_freeze_switch(fields: Any, instance: Any, value: Any) -> None:
        _refuse("FOFF")

    @motor.fields.set_use_switch.putter  # type: ignore[untyped-decorator]
    async def _put_set_use_switch(fields: Any, instance: Any, value: Any) -> None:
        _refuse("SET")

    @motor.fields.user_high_limit.putter  # type: ignore[untyped-decorator]
    async def _put_user_high_limit(fields: Any, instance: Any, value: Any) -> None:
        _refuse("HLM")

    @motor.fields.user_low_limit.putter  # type: ignore[untyped-decorator]
    async def _put_user_low_limit(fields: Any, instance: Any, value: Any) -> None:
        _refuse("LLM")


def _refuse(field: str) -> None:
    raise PermissionError(f"{field} is the axis profile's; change the profile instead")


def pvdb_of(prefix: str, axes: Dict[str, Axis], poll: float) -> Dict[str, Any]:
    """Every PV of the axes' records."""
    pvdb: Dict[str, Any] = {}
    for name, axis in axes.items():
        pvdb.update(AxisRecord(f"{prefix}:{name}", axis=axis, poll=poll, description=name).pvdb)
    return pvdb


def _pairs(values: Sequence[str], what: str) -> Dict[str, str]:
    pairs: Dict[str, str] = {}
    for value in values:
        name, equals, rest = value.partition("=")
        if not equals or not name or not rest:
            raise SystemExit(f"dcaxis-epics: {what} {value!r} is not NAME=VALUE")
        pairs[name] = rest
    return pairs


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="dcaxis-epics", description="A Channel Access server with one motor "
                                     "record per axis: PREFIX:NAME and its fields.")
    parser.add_argument("axes", nargs="+", metavar="NAME=PORT", help="an axis and its controller's port")
    parser.add_argument("--prefix", default="DCAXIS", help="the PVs' prefix (default DCAXIS)")
    parser.add_argument("--profile", action="append", default=[], metavar="NAME=FILE",
                        help="the profile of an axis (else the one in force for its controller)")
    parser.add_argument("--poll", type=float, default=0.05, help="seconds between status reads (default 0.05)")
    parser.add_argument("--interface", action="append", default=None, metavar="ADDRESS",
                        help="an address to serve on (default: every one, or EPICS_CAS_INTF_ADDR_LIST)")
    options = parser.parse_args(argv)
    ports, profiles = _pairs(options.axes, "axis"), _pairs(options.profile, "profile")
    for name in profiles:
        if name not in ports:
            raise SystemExit(f"dcaxis-epics: a profile for {name}, which is no axis")
    axes: Dict[str, Axis] = {}
    try:
        for name, port in ports.items():
            try:
                axes[name] = Axis(port, profiles.get(name))
            except (DcaxisError, ValueError) as failure:
                print(f"dcaxis-epics: {name} at {port}: {failure}", file=sys.stderr)
                return 1
        print(f"dcaxis-epics: serving {', '.join(f'{options.prefix}:{name}' for name in axes)}", flush=True)
        run(pvdb_of(options.prefix, axes, options.poll), interfaces=options.interface)
    finally:
        for axis in axes.values():
            axis.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
