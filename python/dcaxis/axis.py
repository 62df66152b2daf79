"""One axis as the lab frameworks see it (dcaxis.ophyd, dcaxis.ophyd_async,
dcaxis-epics): a controller and its profile, read as a position in the
profile's unit, moved to a target the profile has checked, and a move that
knows when it has arrived.

The rules (units, limits, the arrived test with tolerance and settle time)
are the profile library's; this module only puts them together, so that each
framework's device shows the same axis in the same way.
"""
from __future__ import annotations

import dataclasses
import os
import time
from typing import Dict, NamedTuple, Optional, Tuple, Union

from .controller import Controller, PathLike, list_devices
from .errors import DcaxisError
from .profile import ACCELERATION, DECELERATION, MOVING, POSITION, VELOCITY, Arrival, Profile

# The move settings a framework shows as its axis's configuration.
SETTINGS = {"velocity": VELOCITY, "acceleration": ACCELERATION, "deceleration": DECELERATION}


class Reading(NamedTuple):
    """One status read of the axis."""
    counts: int       # the profile's position field
    position: float   # the same in the profile's unit
    moving: bool      # the profile's moving field is set
    at: float         # when it was read: time.monotonic()
    timestamp: float  # the same as time.time(), for the frameworks' documents


class Move:
    """A move under way: its target and the arrived test fed with each reading."""

    def __init__(self, axis: "Axis", target: int) -> None:
        self.target = target
        self.position = axis.profile.units(target)
        self._arrival: Arrival = axis.profile.arrival()

    def arrived(self, reading: Reading) -> bool:
        return self._arrival.reading(self.target, reading.counts, int(reading.moving), reading.at)


def port_of(port_or_serial: Union[PathLike, int]) -> str:
    """The port of a path, or of the controller with that serial number among
    the host's ports (each probed); ``LookupError`` where none answers with it."""
    if not isinstance(port_or_serial, int):
        return os.fspath(port_or_serial)
    for path in list_devices(probe=True):
        try:
            with Controller(path) as controller:
                if controller.serial_number() == port_or_serial:
                    return path
        except DcaxisError:
            continue  # another program's port, or not one of ours after all
    raise LookupError(f"no controller with serial number {port_or_serial} answers on this host")


class Axis:
    """A controller opened with its profile (a file, a ``Profile``, or the one in force)."""

    def __init__(self, port_or_serial: Union[PathLike, int], profile: Union[None, PathLike, Profile] = None,
                 timeout: Optional[float] = None) -> None:
        self.controller = Controller(port_of(port_or_serial), profile=profile, timeout=timeout)
        try:
            self.profile = self.controller.profile
            self._position_field = self.profile.field(POSITION)[1]
            self._moving_field = self.profile.field(MOVING)[1]
            self._settings = {name: self.profile.field(meaning)[1] for name, meaning in SETTINGS.items()}
        except BaseException:
            self.controller.close()
            raise

    @property
    def path(self) -> str:
        return self.controller.path

    @property
    def unit(self) -> str:
        return self.profile.unit

    @property
    def limits(self) -> Optional[Tuple[float, float]]:
        return self.profile.limits

    @property
    def position_field(self) -> str:
        return self._position_field

    def close(self) -> None:
        self.controller.close()

    def read(self) -> Reading:
        status = self.controller.status()
        at, timestamp = time.monotonic(), time.time()
        counts = int(getattr(status, self._position_field))
        return Reading(counts, self.profile.units(counts), bool(getattr(status, self._moving_field)), at, timestamp)

    def target(self, position: float) -> int:
        """The counts of a target in the unit; ``ValueError`` (the profile's reason) for one
        outside the limits or 32 bits, or no number at all."""
        return self.profile.counts(position)

    def start(self, target: int) -> Move:
        """Sends the move to ``target`` counts; the move, to feed readings to."""
        move = Move(self, target)
        self.controller.move(target)
        return move

    def stop_now(self) -> None:
        self.controller.stop_now()

    def settings(self) -> Dict[str, int]:
        """Velocity, acceleration and deceleration: the move settings the profile names."""
        record = self.controller.move_settings()
        return {name: int(getattr(record, field)) for name, field in self._settings.items()}

    def set_setting(self, name: str, value: int) -> None:
        """Writes one of ``settings()`` (the others as the controller holds them)."""
        record = self.controller.move_settings()
        changed = dataclasses.replace(record, **{self._settings[name]: int(value)})  # type: ignore[type-var]
        self.controller.set_move_settings(changed)
