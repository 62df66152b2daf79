"""A controller's settings as the JSON document of `dcaxis settings save`.

    {"format_version": 1, "serial_number": 1234, "firmware_version": "1.4.7",
     "settings": {"calibration": {"coeffs_a[0]": 0, ...}, "pwm": {"freq": 20000}, ...}}

A document may hold fewer groups (only those are applied), but every group it
holds has all of its fields. Applying writes one group, reads it back and
compares field by field, in the tool's group order; a group that cannot be
written or read ends the run, one read back differently does not.
"""
from __future__ import annotations

import dataclasses
import json
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import dcaxis

import dcaxis.core
import dcaxis.records

from .link import GROUP_CALLS, ControllerLink, LinkError

FORMAT_VERSION = 1
_TOP_ENTRIES = ("format_version", "serial_number", "firmware_version", "settings")
_RANGE = "outside 32 bits (-2147483648 to 4294967295)"
# A settings document is a few kilobytes and three levels deep; the bounds
# are the tool's, and keep a hostile document from costing the server more
# than its own length (Python's parser recurses per level).
MAX_BYTES = 1024 * 1024
MAX_DEPTH = 32
_MAX_DIGITS = 20  # more than any 32-bit value needs, far fewer than Python converts in one go
_TOKENS = re.compile(r'"(?:[^"\\]|\\.)*"|[\[{]|[\]}]')


class _LongNumber:
    """A number of the document with more digits than any field holds, kept unconverted."""

    def __init__(self, digits: str) -> None:
        self.digits = digits


def _parse_int(digits: str) -> object:
    return int(digits) if len(digits.lstrip("-")) <= _MAX_DIGITS else _LongNumber(digits)


def _shown(value: object) -> str:
    if isinstance(value, _LongNumber):
        return f"a number of {len(value.digits.lstrip('-'))} digits"
    if isinstance(value, str) and len(value) > 40:
        return f"a text of {len(value)} characters"
    return json.dumps(value)


def _too_deep(text: str) -> int:
    """The line where ``text`` nests deeper than MAX_DEPTH, or 0; strings are skipped whole."""
    depth = 0
    for token in _TOKENS.finditer(text):
        bracket = token.group()
        if bracket in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                return text.count("\n", 0, token.start()) + 1
        elif bracket in "]}":
            depth -= 1
    return 0


def _field_names(record: type) -> List[str]:
    return [f.name for f in dataclasses.fields(record)]


# Field names as the package's records name them; the calibration blocks by index.
GROUP_FIELDS: Dict[str, List[str]] = {
    "calibration": [f"coeffs_{block}[{i}]" for block in "ab" for i in range(6)],
    "pwm": ["freq"],
    "feedback": _field_names(dcaxis.FeedbackSettings),
    "move": _field_names(dcaxis.MoveSettings),
    "engine": _field_names(dcaxis.EngineSettings),
    "secure": _field_names(dcaxis.SecureSettings),
    "edges": _field_names(dcaxis.EdgesSettings),
    "pid": _field_names(dcaxis.PidSettings),
    "sync": _field_names(dcaxis.SyncSettings),
    "home": _field_names(dcaxis.HomeSettings),
}
assert list(GROUP_FIELDS) == list(GROUP_CALLS)

_RECORDS = {"calibration": dcaxis.CalibrationCoeffs, "feedback": dcaxis.FeedbackSettings,
            "move": dcaxis.MoveSettings, "engine": dcaxis.EngineSettings, "secure": dcaxis.SecureSettings,
            "edges": dcaxis.EdgesSettings, "pid": dcaxis.PidSettings, "sync": dcaxis.SyncSettings,
            "home": dcaxis.HomeSettings}


def _beyond_its_field(group: str, name: str, given: int) -> str:
    """Why the field cannot hold ``given`` (the Python package's rule), or ''."""
    if group == "pwm":
        wire = dcaxis.records.group(dcaxis.core.GROUP_PWM).wire[name]
    else:
        wire = dcaxis.records.wire(_RECORDS[group])[name.split("[")[0]]
    low, high = dcaxis.records.field_range(wire)
    return "" if low <= given <= high else f"{given} is outside {low} to {high}, what the field holds"


class DocumentError(ValueError):
    """A document that cannot be applied; nothing was sent."""

    def __init__(self, line: int, reason: str) -> None:
        super().__init__(f"line {line}: {reason}" if line > 0 else reason)
        self.line = line
        self.reason = reason


@dataclass
class Snapshot:
    serial_number: int
    firmware_version: str
    groups: List[Tuple[str, List[int]]] = field(default_factory=list)  # in the tool's group order


def _int32(value: int) -> int:
    return value - (1 << 32) if value >= 1 << 31 else value


def read_snapshot(link: ControllerLink) -> Snapshot:
    serial, firmware = link.identity()
    return Snapshot(serial, firmware, [(group, link.read_group(group)) for group in GROUP_FIELDS])


def document_text(snapshot: Snapshot) -> str:
    document = {
        "format_version": FORMAT_VERSION,
        "serial_number": snapshot.serial_number,
        "firmware_version": snapshot.firmware_version,
        "settings": {group: dict(zip(GROUP_FIELDS[group], values)) for group, values in snapshot.groups},
    }
    return json.dumps(document, indent=2) + "\n"


def _number(value: object) -> Tuple[Optional[int], str]:
    """A value of the document as the 32-bit pattern it stands for, or the reason it is none."""
    if isinstance(value, bool):
        return None, "not a number"
    if isinstance(value, _LongNumber):
        return None, _RANGE
    if isinstance(value, int):
        return (_int32(value & 0xFFFFFFFF), "") if -(1 << 31) <= value < (1 << 32) else (None, _RANGE)
    if isinstance(value, float):
        return None, "not a whole number (or outside 32 bits)"
    if isinstance(value, str):
        match = re.fullmatch(r"([+-]?)(0[xX][0-9a-fA-F]+|[0-9]+)", value)
        if not match:
            return None, "not a number" if not re.match(r"[+-]?[0-9]", value) else "not a whole number"
        if len(match.group(2).lstrip("0")) > _MAX_DIGITS:
            return None, _RANGE
        magnitude = int(match.group(2), 0) if match.group(2)[:2].lower() == "0x" else int(match.group(2))
        number = -magnitude if match.group(1) == "-" else magnitude
        return _number(number)
    return None, "not a number"


def _as_given(value: object) -> int:
    """A value ``_number`` took, as the document gives it (before its 32 bits are taken)."""
    if isinstance(value, str):
        sign, digits = (-1, value[1:]) if value.startswith("-") else (1, value.lstrip("+"))
        return sign * int(digits, 16 if digits[:2].lower() == "0x" else 10)
    return int(value)  # type: ignore[call-overload]


def parse_document(text: str) -> Snapshot:
    """Checks a whole document: JSON, the format version, known groups and fields, every field of a
    group present, every value a whole number its field holds. Raises ``DocumentError``."""
    lines = text.splitlines()

    def line_of(*keys: str) -> int:
        # The first line naming the innermost key after the line naming its parent.
        start = 0
        for key in keys:
            for number in range(start, len(lines)):
                if f'"{key}"' in lines[number]:
                    start = number
                    break
        return start + 1

    duplicates: List[str] = []

    def no_duplicates(pairs: List[Tuple[str, object]]) -> Dict[str, object]:
        seen: Dict[str, object] = {}
        for key, value in pairs:
            if key in seen and not duplicates:
                duplicates.append(key)
            seen[key] = value
        return seen

    if len(text.encode("utf-8", "surrogatepass")) > MAX_BYTES:
        raise DocumentError(0, f"the document is larger than {MAX_BYTES // 1024} KiB; a settings document is a "
                               "few kilobytes")
    deep = _too_deep(text)
    if deep:
        raise DocumentError(deep, f"nested deeper than {MAX_DEPTH} levels; a settings document has three")
    try:
        document = json.loads(text, object_pairs_hook=no_duplicates, parse_int=_parse_int)
    except json.JSONDecodeError as error:
        raise DocumentError(error.lineno, error.msg) from None
    except (RecursionError, ValueError) as error:  # bounded above; a parser's own limit is said all the same
        raise DocumentError(0, f"not a document this server reads: {error}") from None
    if duplicates:
        raise DocumentError(line_of(duplicates[0]), f'"{duplicates[0]}" appears twice')
    if not isinstance(document, dict):
        raise DocumentError(1, "the document is not a JSON object")
    for name in document:
        if name not in _TOP_ENTRIES:
            raise DocumentError(line_of(name), f'unknown entry "{name}"')
    for name in _TOP_ENTRIES:
        if name not in document:
            raise DocumentError(1, f'no "{name}"')
    version = document["format_version"]
    if isinstance(version, bool) or version != FORMAT_VERSION or not isinstance(version, int):
        raise DocumentError(line_of("format_version"),
                            f"format_version {_shown(version)} is not {FORMAT_VERSION}, the only one this "
                            "program reads")
    serial, reason = _number(document["serial_number"])
    if serial is None:
        raise DocumentError(line_of("serial_number"), f"serial_number: {reason}")
    if not isinstance(document["firmware_version"], str):
        raise DocumentError(line_of("firmware_version"), "firmware_version is not a text")
    settings = document["settings"]
    if not isinstance(settings, dict):
        raise DocumentError(line_of("settings"), '"settings" is not an object of groups')
    snapshot = Snapshot(serial, document["firmware_version"])
    for group, names in GROUP_FIELDS.items():
        if group not in settings:
            continue
        fields = settings[group]
        if not isinstance(fields, dict):
            raise DocumentError(line_of("settings", group), f'group "{group}" is not an object')
        values = [0] * len(names)
        for name, value in fields.items():
            at = line_of("settings", group, name)
            if name not in names:
                raise DocumentError(at, f'unknown field "{name}" in group "{group}"')
            number, reason = _number(value)
            if number is None:
                raise DocumentError(at, f"{group} {name}: {_shown(value)} is {reason}")
            beyond = _beyond_its_field(group, name, _as_given(value))
            if beyond:
                raise DocumentError(at, f"{group} {name}: {beyond}")
            values[names.index(name)] = number
        for name in names:
            if name not in fields:
                raise DocumentError(line_of("settings", group), f'group "{group}" has no field "{name}"')
        snapshot.groups.append((group, values))
    for group in settings:
        if group not in GROUP_FIELDS:
            raise DocumentError(line_of("settings", group), f'unknown group "{group}"')
    return snapshot


@dataclass
class Outcome:
    group: str
    failure: str = ""  # why the group could not be written or read back
    differences: List[Tuple[str, int, int]] = field(default_factory=list)  # field, asked, held

    @property
    def ok(self) -> bool:
        return not self.failure and not self.differences

    def lines(self) -> List[str]:
        if self.failure:
            return [self.failure]
        if self.differences:
            return [f"{self.group} {name}: asked {asked}, the controller holds {held}"
                    for name, asked, held in self.differences]
        return [f"{self.group}: applied"]


def apply_snapshot(link: ControllerLink, snapshot: Snapshot) -> Tuple[List[str], bool]:
    """Applies every group of the snapshot with its read-back. Returns the report's lines, as
    `dcaxis settings load` words them, and whether every group holds what was asked."""
    report: List[str] = []
    try:
        serial: Optional[int] = link.identity()[0]
    except LinkError:
        serial = None  # no note then; the groups tell whether the controller answers
    if serial is not None and serial != snapshot.serial_number:
        # Applied all the same: copying one controller's settings to another is a use of it.
        report.append(f"note: the document was read from serial number {snapshot.serial_number}, "
                      f"this controller is {serial}")
    every_ok = True
    for index, (group, values) in enumerate(snapshot.groups):
        outcome = Outcome(group)
        try:
            link.write_group(group, values)
        except LinkError as error:
            outcome.failure = f"writing {group}: {error}"
        else:
            try:
                held = link.read_group(group)
            except LinkError as error:
                outcome.failure = f"reading back {group}: {error}"
            else:
                outcome.differences = [(name, asked, now) for name, asked, now in
                                       zip(GROUP_FIELDS[group], values, held) if asked != now]
        report.extend(outcome.lines())
        every_ok = every_ok and outcome.ok
        if outcome.failure:
            rest = [name for name, _ in snapshot.groups[index + 1:]]
            if rest:
                report.append("not sent: " + " ".join(rest))
            break
    return report, every_ok
