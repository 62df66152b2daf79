"""The controller's records as frozen dataclasses, with the library's field names.

Fields named by position (``setting1``, ``value7``) are the controller's own;
the library gives them no meaning. Every field is a Python ``int`` read from a
32-bit integer as the library widened it from the wire. On writing, each value
must fit the controller's field (``WIRE``: its width and signedness), or
``ValueError`` is raised before anything is sent; with ``raw=True`` any 32-bit
value (-2**31 to 2**32-1) goes, and the library sends its low 16 or 8 bits
where the wire field is narrower, as C does. Positions and offsets are signed
32-bit and never wrap.
"""
from __future__ import annotations

import ctypes
import dataclasses
import operator
from dataclasses import dataclass
from typing import Any, Dict, Tuple, Type, TypeVar

from . import native

R = TypeVar("R")


def to_int32(value: Any, name: str) -> int:
    """A 32-bit pattern as the signed integer ctypes passes; refuses what does not fit."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not -(1 << 31) <= number < (1 << 32):
        raise ValueError(f"{name}={number} does not fit in 32 bits")
    return number - (1 << 32) if number >= (1 << 31) else number


def to_position(value: Any, name: str) -> int:
    """A position or an offset in steps: a signed 32-bit integer, and not True
    or False; refused rather than wrapped."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer number of steps, not bool")
    number = to_int32(value, name)
    if number != operator.index(value):
        raise ValueError(f"{name}={operator.index(value)} is outside -2**31 to 2**31-1; a position does not wrap")
    return number


def fit(value: Any, name: str, wire: Tuple[int, bool], raw: bool = False) -> int:
    """The one range rule of the bindings: a value its field (``wire``: bits,
    signed) holds goes as it is; another raises ``ValueError`` unless ``raw``,
    which sends its low bits (any 32-bit value)."""
    number = to_int32(value, name)
    if raw:
        return number
    bits, signed = wire
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    given = operator.index(value)
    if not low <= given <= high:
        raise ValueError(f"{name}={given} is outside {low} to {high}, what the field holds "
                         "(raw=True sends its low bits)")
    return number


def _values(record: Any) -> Tuple[Any, ...]:
    return tuple(getattr(record, field.name) for field in dataclasses.fields(record))


@dataclass(frozen=True)
class Status:
    """The status record ("gets"). ``state`` 1, 2 and 3 are the ready states."""

    state: int
    status1: int
    status2: int
    status3: int
    status4: int
    status5: int
    status6: int
    status7: int
    reserved: int = 0


@dataclass(frozen=True)
class DeviceInformation:
    """The identity texts ("geti"): 4, 2 and 8 characters."""

    manufacturer: str
    short_text: str
    long_text: str


@dataclass(frozen=True)
class FirmwareVersion:
    major: int
    minor: int
    release: int

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.release}"


@dataclass(frozen=True)
class CalibrationCoeffs:
    """Two blocks of six coefficients, each a signed 16-bit word on the wire."""

    coeffs_a: Tuple[int, int, int, int, int, int]
    coeffs_b: Tuple[int, int, int, int, int, int]

    def __post_init__(self) -> None:
        for name in ("coeffs_a", "coeffs_b"):
            block = tuple(getattr(self, name))
            if len(block) != 6:
                raise ValueError(f"{name} holds six values, not {len(block)}")
            object.__setattr__(self, name, block)


@dataclass(frozen=True)
class FeedbackSettings:
    setting1: int
    setting2: int


@dataclass(frozen=True)
class MoveSettings:
    setting1: int
    setting2: int
    setting3: int


@dataclass(frozen=True)
class EngineSettings:
    setting1: int
    setting2: int
    setting3: int
    setting4: int
    setting5: int
    setting6: int
    setting7: int


@dataclass(frozen=True)
class SecureSettings:
    setting1: int
    setting2: int
    setting3: int


@dataclass(frozen=True)
class EdgesSettings:
    setting1: int
    setting2: int
    setting3: int
    setting4: int


@dataclass(frozen=True)
class PidSettings:
    setting1: int
    setting2: int
    setting3: int
    setting4: int
    setting5: int
    setting6: int
    setting7: int
    setting8: int
    setting9: int
    setting10: int
    setting11: int
    setting12: int
    setting13: int
    setting14: int
    setting15: int
    setting16: int
    setting17: int
    setting18: int
    setting19: int
    setting20: int
    setting21: int


@dataclass(frozen=True)
class SyncSettings:
    """``setting4`` travels in bits 2-3 of ``setting1``'s byte: read, ``setting1``
    is the whole byte; written, ``setting1``'s other bits and ``setting4`` shifted
    in. ``setting2`` has bit 1 forced on while its bit 2 is clear."""

    setting1: int
    setting2: int
    setting3: int
    setting4: int
    setting5: int
    setting6: int


@dataclass(frozen=True)
class HomeSettings:
    setting1: int
    setting2: int
    setting3: int
    setting4: int


@dataclass(frozen=True)
class AnalogData:
    value1: int
    value2: int
    value3: int
    value4: int
    value5: int
    value6: int
    value7: int
    value8: int
    value9: int
    value10: int
    value11: int
    value12: int
    value13: int
    value14: int
    value15: int
    value16: int
    value17: int
    value18: int
    value19: int
    value20: int


@dataclass(frozen=True)
class ChartData:
    value1: int
    value2: int
    value3: int
    value4: int
    value5: int
    value6: int
    value7: int


U8, U16, S8, S16, S32 = (8, False), (16, False), (8, True), (16, True), (32, True)

# The controller's field behind every settings value: (bits, signed), by the
# records' field names, in their order. A calibration block's six values are
# each a signed 16-bit word.
WIRE: Dict[type, Dict[str, Tuple[int, bool]]] = {
    CalibrationCoeffs: {"coeffs_a": S16, "coeffs_b": S16},
    FeedbackSettings: {"setting1": U16, "setting2": U8},
    MoveSettings: {f"setting{i}": U16 for i in range(1, 4)},
    EngineSettings: {**{f"setting{i}": U16 for i in range(1, 5)}, "setting5": S16, "setting6": S8, "setting7": S8},
    SecureSettings: {f"setting{i}": U16 for i in range(1, 4)},
    EdgesSettings: {"setting1": U8, "setting2": U8, "setting3": S32, "setting4": S32},
    PidSettings: {f"setting{i}": U16 for i in range(1, 22)},
    # setting4 travels in bits 2-3 of setting1's byte.
    SyncSettings: {"setting1": U8, "setting2": U8, "setting3": U8, "setting4": (2, False), "setting5": U16,
                   "setting6": U16},
    HomeSettings: {"setting1": S16, "setting2": S16, "setting3": S32, "setting4": U8},
}
PWM_FREQ = U16


def check_fields(record: Any, raw: bool = False) -> Any:
    """``record`` once every value has passed ``fit`` against its field in ``WIRE``."""
    for field, wire in WIRE[type(record)].items():
        value = getattr(record, field)
        if isinstance(value, tuple):
            for i, v in enumerate(value):
                fit(v, f"{field}[{i}]", wire, raw)
        else:
            fit(value, field, wire, raw)
    return record


def from_struct(cls: Type[R], struct: ctypes.Structure) -> R:
    """The dataclass of a filled C record; array fields become tuples."""
    values = {}
    for name, _ in struct._fields_:
        value = getattr(struct, name)
        values[name] = tuple(value) if isinstance(value, ctypes.Array) else value
    return cls(**values)


def to_struct(struct_type: Type[ctypes.Structure], record: Any) -> ctypes.Structure:
    """The C record of a dataclass, every value checked to fit in 32 bits."""
    struct = struct_type()
    for entry in struct_type._fields_:
        name, field_type = entry[0], entry[1]
        value = getattr(record, name)
        if issubclass(field_type, ctypes.Array):
            setattr(struct, name, field_type(*(to_int32(v, f"{name}[{i}]") for i, v in enumerate(value))))
        else:
            setattr(struct, name, to_int32(value, name))
    return struct


def arguments(record: Any) -> Tuple[int, ...]:
    """A small group's values, in payload order, as the set function takes them."""
    return tuple(to_int32(value, field.name) for value, field in zip(_values(record), dataclasses.fields(record)))


def coerce(cls: Type[R], args: Tuple[Any, ...], kwargs: Any) -> R:
    """A setter's arguments as a record: the record itself, or its fields by position or name."""
    if len(args) == 1 and not kwargs and isinstance(args[0], cls):
        return args[0]
    return cls(*args, **kwargs)


STRUCTS = {
    Status: native.status_t,
    CalibrationCoeffs: native.calibration_coeffs_t,
    EngineSettings: native.engine_settings_t,
    PidSettings: native.pid_settings_t,
    SyncSettings: native.sync_settings_t,
    HomeSettings: native.home_settings_t,
    AnalogData: native.analog_data_t,
    ChartData: native.chart_data_t,
}
