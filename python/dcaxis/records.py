"""The controller's records as frozen dataclasses, with the library's field names.

The classes of the groups are made from the library's own record tables
(``dcaxis_group_describe``) when first used: their fields, in value order, and
each field's width and signedness are the library's, never a copy kept here.
Fields named by position (``setting1``, ``value7``) are the controller's own;
the library gives them no meaning. Every field is a Python ``int`` read from a
32-bit integer as the library widened it from the wire. On writing, each value
must fit the controller's field (``wire``: its width and signedness), or
``ValueError`` is raised before anything is sent; with ``raw=True`` any 32-bit
value (-2**31 to 2**32-1) goes, and the library sends its low 16 or 8 bits
where the wire field is narrower, as C does. Positions and offsets are signed
32-bit and never wrap.
"""
from __future__ import annotations

import dataclasses
import operator
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Type, TypeVar

from . import core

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


def field_range(wire: Tuple[int, bool]) -> Tuple[int, int]:
    """The lowest and highest value a field (``wire``: bits, signed) holds."""
    bits, signed = wire
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)


def fit(value: Any, name: str, wire: Tuple[int, bool], raw: bool = False) -> int:
    """The one range rule of the bindings: a value its field (``wire``: bits,
    signed) holds goes as it is; another raises ``ValueError`` unless ``raw``,
    which sends its low bits (any 32-bit value)."""
    number = to_int32(value, name)
    if raw:
        return number
    low, high = field_range(wire)
    given = operator.index(value)
    if not low <= given <= high:
        raise ValueError(f"{name}={given} is outside {low} to {high}, what the field holds "
                         "(raw=True sends its low bits)")
    return number


def _values(record: Any) -> Tuple[Any, ...]:
    return tuple(getattr(record, field.name) for field in dataclasses.fields(record))


@dataclass(frozen=True)
class DeviceInformation:
    """The identity texts ("geti"): 4, 2 and 8 characters."""

    manufacturer: str
    short_text: str
    long_text: str


def _firmware_text(self: Any) -> str:
    return f"{self.major}.{self.minor}.{self.release}"


def _six_each(self: Any) -> None:
    for name in ("coeffs_a", "coeffs_b"):
        block = tuple(getattr(self, name))
        if len(block) != 6:
            raise ValueError(f"{name} holds six values, not {len(block)}")
        object.__setattr__(self, name, block)


# The Python name of each group's record, with what the class says of itself.
# The fields come from the library's table of the group.
RECORD_CLASSES: Dict[str, Tuple[int, str, Dict[str, Any]]] = {
    "Status": (core.GROUP_STATUS, 'The status record ("gets"). ``state`` 1, 2 and 3 are the ready states.', {}),
    "CalibrationCoeffs": (core.GROUP_CALIBRATION, "Two blocks of six coefficients, each a signed 16-bit word on "
                          "the wire.", {"__post_init__": _six_each}),
    "FeedbackSettings": (core.GROUP_FEEDBACK, 'The feedback settings ("gfbs"/"sfbs").', {}),
    "MoveSettings": (core.GROUP_MOVE, 'The move settings ("gmov"/"smov").', {}),
    "EngineSettings": (core.GROUP_ENGINE, 'The engine settings ("geng"/"seng").', {}),
    "SecureSettings": (core.GROUP_SECURE, 'The secure settings ("gsec"/"ssec").', {}),
    "EdgesSettings": (core.GROUP_EDGES, 'The edges settings ("geds"/"seds").', {}),
    "PidSettings": (core.GROUP_PID, 'The PID settings ("gpid"/"spid").', {}),
    "SyncSettings": (core.GROUP_SYNC, "``setting4`` travels in bits 2-3 of ``setting1``'s byte: read, ``setting1`` "
                     "is the whole byte; written, ``setting1``'s other bits and ``setting4`` shifted in. "
                     "``setting2`` has bit 1 forced on while its bit 2 is clear.", {}),
    "HomeSettings": (core.GROUP_HOME, 'The home settings ("ghom"/"shom").', {}),
    "AnalogData": (core.GROUP_ANALOG, 'The telemetry values ("rdan").', {}),
    "ChartData": (core.GROUP_CHART, 'The chart values ("getc").', {}),
    "FirmwareVersion": (core.GROUP_FIRMWARE_VERSION, 'The firmware version ("gfwv").', {"__str__": _firmware_text}),
}

if TYPE_CHECKING:
    class Record:
        """A record class as a type checker sees it: the classes are made from
        the library's tables when first used, so their fields are known then."""

        def __init__(self, *values: Any, **fields: Any) -> None: ...

        def __getattr__(self, name: str) -> Any: ...

    Status = Record
    CalibrationCoeffs = Record
    FeedbackSettings = Record
    MoveSettings = Record
    EngineSettings = Record
    SecureSettings = Record
    EdgesSettings = Record
    PidSettings = Record
    SyncSettings = Record
    HomeSettings = Record
    AnalogData = Record
    ChartData = Record
    FirmwareVersion = Record

# A value with no bytes of its own that is written (the sync group's
# setting4) is the two bits it travels in.
_BITS_OF_NO_BYTES = 2


class _Group:
    """One group as the library's table gives it, and its record class."""

    def __init__(self, group: int, cls: Optional[type]) -> None:
        self.group = group
        self.cls = cls
        table = core.fields(group)
        self.count = len(table)
        self.names = [name for name, _, _, _ in table]
        # The record's fields: a name like "coeffs_a[0]" is one value of the block coeffs_a.
        self.record_fields: List[str] = list(dict.fromkeys(name.split("[")[0] for name in self.names))
        self.wire: Dict[str, Tuple[int, bool]] = {}
        for name, _, width, signed in table:
            bits = _BITS_OF_NO_BYTES if width == 0 else 8 * width
            self.wire.setdefault(name.split("[")[0], (bits, signed or width == 4))

    def record(self, values: Sequence[int]) -> Any:
        """The record of the values the library read, in table order."""
        fields: Dict[str, Any] = {}
        for name, value in zip(self.names, values):
            if "[" in name:
                fields[name.split("[")[0]] = fields.get(name.split("[")[0], ()) + (value,)
            else:
                fields[name] = value
        if self.cls is None:
            return fields
        return self.cls(**fields)

    def values(self, record: Any) -> List[int]:
        """A record's values in table order, each a 32-bit pattern."""
        out: List[int] = []
        for field in self.record_fields:
            value = getattr(record, field)
            if isinstance(value, tuple):
                out += [to_int32(v, f"{field}[{i}]") for i, v in enumerate(value)]
            else:
                out.append(to_int32(value, field))
        return out


_groups: Dict[int, _Group] = {}
_classes: Dict[str, type] = {}
_building = threading.Lock()


def _make_classes() -> None:
    with _building:
        if _classes:
            return
        for name, (group, doc, namespace) in RECORD_CLASSES.items():
            table = core.fields(group)
            fields: List[Any] = []
            for field in dict.fromkeys(field_name.split("[")[0] for field_name, _, _, _ in table):
                width = next(w for n, _, w, _ in table if n.split("[")[0] == field)
                is_block = any(n.startswith(field + "[") for n, _, _, _ in table)
                kind = Tuple[int, ...] if is_block else int
                if width == 0 and not core.group_info(group).set_code:
                    # Read-only with no bytes of its own: always 0.
                    fields.append((field, kind, dataclasses.field(default=0)))
                else:
                    fields.append((field, kind))
            cls = dataclasses.make_dataclass(name, fields, namespace=dict(namespace), frozen=True)
            cls.__module__ = "dcaxis"
            cls.__doc__ = doc
            _classes[name] = cls
        for name, (group, _, _) in RECORD_CLASSES.items():
            _groups[group] = _Group(group, _classes[name])
        for group in (core.GROUP_PWM, core.GROUP_SERIAL_NUMBER, core.GROUP_SERIAL_SETTING):
            _groups[group] = _Group(group, None)
        globals().update(_classes)


def group(number: int) -> _Group:
    """The group's table and record class (made on first use)."""
    if not _groups:
        _make_classes()
    return _groups[number]


def record_class(name: str) -> type:
    if not _classes:
        _make_classes()
    return _classes[name]


def wire(cls: type) -> Dict[str, Tuple[int, bool]]:
    """The controller's field behind every value of a record: (bits, signed), by field name."""
    return group(RECORD_CLASSES[cls.__name__][0]).wire


_SETTINGS_CLASSES = ("CalibrationCoeffs", "FeedbackSettings", "MoveSettings", "EngineSettings", "SecureSettings",
                     "EdgesSettings", "PidSettings", "SyncSettings", "HomeSettings")


def __getattr__(name: str) -> Any:
    if name in RECORD_CLASSES:
        return record_class(name)
    # The field tables by record class, and the PWM frequency's, as earlier releases named them.
    if name == "WIRE":
        return {record_class(cls): wire(record_class(cls)) for cls in _SETTINGS_CLASSES}
    if name == "PWM_FREQ":
        return group(core.GROUP_PWM).wire["freq"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def check_fields(record: Any, raw: bool = False) -> Any:
    """``record`` once every value has passed ``fit`` against its field."""
    for field, field_wire in wire(type(record)).items():
        value = getattr(record, field)
        if isinstance(value, tuple):
            for i, v in enumerate(value):
                fit(v, f"{field}[{i}]", field_wire, raw)
        else:
            fit(value, field, field_wire, raw)
    return record


def coerce(cls: Type[R], args: Tuple[Any, ...], kwargs: Any) -> R:
    """A setter's arguments as a record: the record itself, or its fields by position or name."""
    if len(args) == 1 and not kwargs and isinstance(args[0], cls):
        return args[0]
    return cls(*args, **kwargs)
