"""Profiles: an axis described once (include/dcaxis_profile.h, through ctypes).

A profile is a TOML file that says which record field is the position, the
unit, how many counts make one unit, the soft limits and when a move has
arrived. The library libdcaxis-profile reads it and holds the rules (units
to whole counts, limits, the arrived test, where a profile is found), the
same that the tool, the panel and the TANGO server follow; nothing here
restates them.

    profile = dcaxis.Profile.read("slit-x.toml")
    profile.counts(12.5)      # 25000, or ValueError beyond the limits
    profile.units(25000)      # 12.5
"""
from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_char_p, c_double, c_int32, c_size_t, c_uint32, c_void_p
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Union

from . import _library, core

PROFILE = _library.Library("dcaxis-profile", "DCAXIS_PROFILE_LIBRARY")

# dcaxis_profile_origin
DEFAULTS, GIVEN, ENVIRONMENT, FOUND, PARSED = range(5)
# dcaxis_profile_meaning
POSITION, SPEED, MOVING, VELOCITY, ACCELERATION, DECELERATION = range(6)
MEANING_COUNT = 6
# dcaxis_profile_check
TARGET_OK = 0


class dcaxis_profile_fault(ctypes.Structure):
    _fields_ = [("file", c_char_p), ("line", c_uint32), ("column", c_uint32), ("key", c_char_p),
                ("reason", c_char_p), ("text", c_char_p)]


class dcaxis_profile_arrival(ctypes.Structure):
    _fields_ = [("still", c_int32), ("last_position", c_int32), ("still_since", c_double)]


dcaxis_profile_serial_fn = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(c_uint32))

_profile = c_void_p
PROTOTYPES: _library.Prototypes = {
    "dcaxis_profile_meaning_name": (c_char_p, [c_int32]),
    "dcaxis_profile_read": (_profile, [c_char_p]),
    "dcaxis_profile_parse": (_profile, [c_char_p, c_size_t, c_char_p]),
    "dcaxis_profile_defaults": (_profile, []),
    "dcaxis_profile_choose": (_profile, [c_char_p, dcaxis_profile_serial_fn, c_void_p]),
    "dcaxis_profile_free": (None, [_profile]),
    "dcaxis_profile_fault_count": (c_uint32, [_profile]),
    "dcaxis_profile_fault_at": (POINTER(dcaxis_profile_fault), [_profile, c_uint32]),
    "dcaxis_profile_origin_of": (c_int32, [_profile]),
    "dcaxis_profile_source": (c_char_p, [_profile]),
    "dcaxis_profile_name": (c_char_p, [_profile]),
    "dcaxis_profile_unit": (c_char_p, [_profile]),
    "dcaxis_profile_serial": (c_int32, [_profile, POINTER(c_uint32)]),
    "dcaxis_profile_counts_per_unit": (c_double, [_profile]),
    "dcaxis_profile_offset": (c_double, [_profile]),
    "dcaxis_profile_limits": (c_int32, [_profile, POINTER(c_double), POINTER(c_double)]),
    "dcaxis_profile_tolerance": (c_double, [_profile]),
    "dcaxis_profile_settle_time": (c_double, [_profile]),
    "dcaxis_profile_decimals": (c_uint32, [_profile]),
    "dcaxis_profile_field": (c_int32, [_profile, c_int32, POINTER(c_int32), POINTER(c_uint32)]),
    "dcaxis_profile_text": (c_char_p, [_profile]),
    "dcaxis_profile_units": (c_double, [_profile, c_int32]),
    "dcaxis_profile_target": (c_int32, [_profile, c_double, POINTER(c_int32), c_char_p, c_size_t]),
    "dcaxis_profile_relative_target": (c_int32, [_profile, c_int32, c_double, POINTER(c_int32), POINTER(c_int32),
                                                 c_char_p, c_size_t]),
    "dcaxis_profile_arrived": (c_int32, [_profile, POINTER(dcaxis_profile_arrival), c_int32, c_int32, c_int32,
                                         c_double]),
}

library = _library.Declared(PROFILE, PROTOTYPES)


class Fault(NamedTuple):
    file: str
    line: int     # 0 where no line applies (a file that cannot be read)
    column: int
    key: str      # "axis.limits", "fields.position"; "" for the whole file
    reason: str
    text: str     # "FILE:LINE: KEY: REASON"


class ProfileError(ValueError):
    """A profile that cannot be used; ``faults`` holds each fault with its file, line and key."""

    def __init__(self, faults: List[Fault]) -> None:
        super().__init__("\n".join(fault.text for fault in faults))
        self.faults = faults


def _text(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", errors="replace")


class Profile:
    """A profile as the library read it. Made by ``read``, ``parse``, ``defaults`` or ``choose``."""

    def __init__(self, handle: int) -> None:
        if not handle:
            raise MemoryError("the profile library could not make a profile")
        self._library = library()
        self._handle: Optional[int] = handle

    def __del__(self) -> None:
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._library.dcaxis_profile_free(handle)

    def __repr__(self) -> str:
        return f"<dcaxis.Profile {self.source or 'defaults'!r} unit={self.unit!r}>"

    # ---- making -----------------------------------------------------------------

    @classmethod
    def read(cls, path: Union[str, "os.PathLike[str]"], check: bool = True) -> "Profile":
        """The profile in the file; ``ProfileError`` when it has faults (unless ``check`` is false)."""
        made = cls(library().dcaxis_profile_read(os.fsencode(os.fspath(path))))
        return made.checked() if check else made

    @classmethod
    def parse(cls, text: str, name: str = "<text>", check: bool = True) -> "Profile":
        encoded = text.encode("utf-8")
        made = cls(library().dcaxis_profile_parse(encoded, len(encoded), name.encode("utf-8")))
        return made.checked() if check else made

    @classmethod
    def defaults(cls) -> "Profile":
        """What holds without a profile: counts, the status fields of old, no limits."""
        return cls(library().dcaxis_profile_defaults())

    @classmethod
    def choose(cls, path: Union[None, str, "os.PathLike[str]"] = None,
               read_serial: Optional[Callable[[], int]] = None, check: bool = True) -> "Profile":
        """The profile in force for a controller: ``path`` when given, else the file that
        DCAXIS_PROFILE names, else the first file of the search folders whose serial is the
        one ``read_serial()`` returns (called only when such a folder holds a file), else the
        defaults. An exception of ``read_serial`` is raised again."""
        failures: List[BaseException] = []

        def serial(_: Any, out: Any) -> int:
            try:
                out[0] = int(read_serial()) & 0xFFFFFFFF  # type: ignore[misc]
                return 0
            except BaseException as failure:  # raised again below, not lost in the library
                failures.append(failure)
                return 1

        callback = dcaxis_profile_serial_fn(serial) if read_serial is not None else dcaxis_profile_serial_fn()
        encoded = os.fsencode(os.fspath(path)) if path is not None else None
        handle = library().dcaxis_profile_choose(encoded, callback, None)
        if failures:
            raise failures[0]
        made = cls(handle)
        return made.checked() if check else made

    def checked(self) -> "Profile":
        """This profile, or ``ProfileError`` with its faults."""
        if self.faults:
            raise ProfileError(self.faults)
        return self

    # ---- what it says -------------------------------------------------------------

    @property
    def handle(self) -> int:
        assert self._handle is not None
        return self._handle

    @property
    def faults(self) -> List[Fault]:
        found: List[Fault] = []
        for index in range(self._library.dcaxis_profile_fault_count(self.handle)):
            f = self._library.dcaxis_profile_fault_at(self.handle, index).contents
            found.append(Fault(_text(f.file), f.line, f.column, _text(f.key), _text(f.reason), _text(f.text)))
        return found

    @property
    def origin(self) -> int:
        """DEFAULTS, GIVEN, ENVIRONMENT, FOUND or PARSED."""
        return int(self._library.dcaxis_profile_origin_of(self.handle))

    @property
    def from_file(self) -> bool:
        """Whether a file describes the axis (positions are then in its unit)."""
        return self.origin != DEFAULTS

    @property
    def source(self) -> str:
        return os.fsdecode(self._library.dcaxis_profile_source(self.handle) or b"")

    @property
    def name(self) -> str:
        return _text(self._library.dcaxis_profile_name(self.handle))

    @property
    def unit(self) -> str:
        return _text(self._library.dcaxis_profile_unit(self.handle))

    @property
    def serial(self) -> Optional[int]:
        value = c_uint32(0)
        return value.value if self._library.dcaxis_profile_serial(self.handle, ctypes.byref(value)) else None

    @property
    def counts_per_unit(self) -> float:
        return float(self._library.dcaxis_profile_counts_per_unit(self.handle))

    @property
    def offset(self) -> float:
        return float(self._library.dcaxis_profile_offset(self.handle))

    @property
    def limits(self) -> Optional[Tuple[float, float]]:
        low, high = c_double(), c_double()
        if not self._library.dcaxis_profile_limits(self.handle, ctypes.byref(low), ctypes.byref(high)):
            return None
        return low.value, high.value

    @property
    def tolerance(self) -> float:
        return float(self._library.dcaxis_profile_tolerance(self.handle))

    @property
    def settle_time(self) -> float:
        return float(self._library.dcaxis_profile_settle_time(self.handle))

    @property
    def decimals(self) -> int:
        """The decimals that show one count in the unit."""
        return int(self._library.dcaxis_profile_decimals(self.handle))

    @property
    def text(self) -> str:
        """The profile in force as TOML, defaults included."""
        return _text(self._library.dcaxis_profile_text(self.handle))

    def field(self, meaning: int) -> Tuple[int, str]:
        """The record field of a meaning (POSITION, SPEED, ...): its group (``dcaxis.core.GROUP_*``) and name."""
        group, index = c_int32(), c_uint32()
        if not self._library.dcaxis_profile_field(self.handle, meaning, ctypes.byref(group), ctypes.byref(index)):
            raise ProfileError(self.faults) if self.faults else ValueError(f"no meaning {meaning}")
        return group.value, core.fields(group.value)[index.value][0]

    # ---- the rules ----------------------------------------------------------------

    def units(self, counts: int) -> float:
        """A position in counts, in the unit."""
        return float(self._library.dcaxis_profile_units(self.handle, counts))

    def counts(self, position: float) -> int:
        """The whole counts of a target in the unit; ``ValueError`` outside the limits or 32 bits."""
        counts, reason = c_int32(), ctypes.create_string_buffer(256)
        if self._library.dcaxis_profile_target(self.handle, float(position), ctypes.byref(counts), reason,
                                               len(reason)) != TARGET_OK:
            raise ValueError(_text(reason.value))
        return counts.value

    def relative(self, from_counts: int, offset: float) -> Tuple[int, int]:
        """A move by ``offset`` units from ``from_counts``: the counts to move by and where it ends;
        ``ValueError`` where it would end outside the limits or 32 bits."""
        by, ends, reason = c_int32(), c_int32(), ctypes.create_string_buffer(256)
        if self._library.dcaxis_profile_relative_target(self.handle, from_counts, float(offset), ctypes.byref(by),
                                                        ctypes.byref(ends), reason, len(reason)) != TARGET_OK:
            raise ValueError(_text(reason.value))
        return by.value, ends.value

    def arrival(self) -> "Arrival":
        """The arrived test for one move, to feed each reading."""
        return Arrival(self)


class Arrival:
    """Feeds a move's readings to the arrived test (tolerance and settle time)."""

    def __init__(self, profile: Profile) -> None:
        self._profile = profile
        self._state = dcaxis_profile_arrival()

    def reading(self, target: int, position: int, moving: int, now: float) -> bool:
        """True once the move has arrived; ``now`` in seconds on a steady clock (``time.monotonic()``)."""
        return bool(self._profile._library.dcaxis_profile_arrived(self._profile.handle, ctypes.byref(self._state),
                                                                  target, position, moving, now))
