"""The core's C interface (include/dcaxis_core.h) as ctypes sees it.

``dcaxis.Controller`` stands on these calls: one object per controller, an
outcome with its detail for every call, a time-out per exchange, a stop that
cuts in and an interrupt. Nothing here raises for a failed call; the names
are the C names.
"""
from __future__ import annotations

import ctypes
import enum
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint8, c_uint32, c_void_p
from typing import List, Tuple, Union

from . import _library

class Result(enum.IntEnum):
    """dcaxis_result: an int for ctypes and comparisons, its name when printed."""

    DONE = 0
    NO_REPLY = 1
    SHORT_REPLY = 2
    WRONG_ECHO = 3
    CHECKSUM_MISMATCH = 4
    PORT_ERROR = 5
    LOST = 6
    NOT_THIS_MAKE = 7
    BAD_ARGUMENT = 8
    DAMAGED_IMAGE = 9
    CANCELLED = 10

    def __str__(self) -> str:
        return self.name

    def __format__(self, format_spec: str) -> str:
        return self.name if not format_spec else int.__format__(self, format_spec)

    @classmethod
    def of(cls, value: int) -> "Union[Result, int]":
        """``value`` as its member; a value outside the enum stays the int it is."""
        try:
            return cls(value)
        except ValueError:
            return value


DONE, NO_REPLY, SHORT_REPLY, WRONG_ECHO, CHECKSUM_MISMATCH, PORT_ERROR, LOST, NOT_THIS_MAKE, BAD_ARGUMENT, \
    DAMAGED_IMAGE, CANCELLED = Result
RESULT_COUNT = len(Result)

# dcaxis_log_level
LOG_NONE, LOG_ERROR, LOG_WARNING, LOG_OUTCOME, LOG_FRAME = range(5)

# dcaxis_action
STOP, ZERO, HOME, LEFT, RIGHT, READ_SETTINGS, SAVE_SETTINGS, CALIBRATE, INIT = range(9)

# dcaxis_group
GROUP_STATUS, GROUP_CALIBRATION, GROUP_PWM, GROUP_FEEDBACK, GROUP_MOVE, GROUP_ENGINE, GROUP_SECURE, GROUP_EDGES, \
    GROUP_PID, GROUP_SYNC, GROUP_HOME, GROUP_ANALOG, GROUP_CHART, GROUP_FIRMWARE_VERSION, GROUP_SERIAL_NUMBER, \
    GROUP_SERIAL_SETTING = range(16)
GROUP_COUNT = 16


class dcaxis_outcome(ctypes.Structure):
    _fields_ = [
        ("result", c_int32),
        ("received", c_uint32),
        ("expected", c_uint32),
        ("came", c_uint8 * 8),
        ("came_length", c_uint32),
        ("checksum_read", c_uint32),
        ("checksum_computed", c_uint32),
        ("system_code", c_uint32),
        ("system_text", c_char * 256),
        ("image_line", c_int32),
        ("reason", c_char * 96),
    ]

    def __repr__(self) -> str:
        # The members that apply to this result: those that are set, and the byte counts of an exchange.
        counted = self.result in (NO_REPLY, SHORT_REPLY, WRONG_ECHO)
        shown = [str(Result.of(self.result))]
        for name in ("received", "expected", "checksum_read", "checksum_computed", "system_code", "image_line"):
            value = getattr(self, name)
            if value or (counted and name in ("received", "expected")):
                shown.append(f"{name}={value:#06x}" if name.startswith("checksum") else f"{name}={value}")
        if self.came_length:
            shown.append("came=" + " ".join(f"{byte:02X}" for byte in self.came[:self.came_length]))
        for name in ("system_text", "reason"):
            text = getattr(self, name)
            if text:
                shown.append(f"{name}={text.decode(errors='replace')!r}")
        return f"<dcaxis_outcome {' '.join(shown)}>"


class dcaxis_field_info(ctypes.Structure):
    _fields_ = [("name", c_char_p), ("offset", c_uint32), ("width", c_uint32), ("is_signed", c_int32)]


class dcaxis_group_info(ctypes.Structure):
    _fields_ = [
        ("name", c_char_p),
        ("get_code", c_char_p),
        ("set_code", c_char_p),
        ("payload_length", c_uint32),
        ("field_count", c_uint32),
        ("fields", POINTER(dcaxis_field_info)),
    ]


class dcaxis_reopen_report(ctypes.Structure):
    _fields_ = [
        ("path_before", c_char * 256),
        ("path_now", c_char * 256),
        ("port_changed", c_int32),
        ("status_known", c_int32),
        ("state_before", c_int32),
        ("position_before", c_int32),
        ("state_now", c_int32),
        ("position_now", c_int32),
        ("position_jumped", c_int32),
        ("restarted", c_int32),
        ("status", c_int32 * 9),
    ]


dcaxis_log_fn = ctypes.CFUNCTYPE(None, c_void_p, c_int32, c_char_p)
dcaxis_progress_fn = ctypes.CFUNCTYPE(c_int32, c_void_p, c_uint32, c_uint32)

_controller = c_void_p
_outcome = POINTER(dcaxis_outcome)

# name: (restype, argtypes), for every function of the core's interface.
PROTOTYPES: _library.Prototypes = {
    "dcaxis_result_text": (c_char_p, [c_int32]),
    "dcaxis_set_log": (None, [dcaxis_log_fn, c_int32, c_void_p]),
    "dcaxis_open": (c_int32, [c_char_p, c_int32, POINTER(_controller), _outcome]),
    "dcaxis_open_serial": (c_int32, [c_uint32, POINTER(_controller), _outcome]),
    "dcaxis_reopen": (c_int32, [_controller, c_uint32, POINTER(dcaxis_reopen_report)]),
    "dcaxis_reopen_text": (ctypes.c_size_t, [POINTER(dcaxis_reopen_report), POINTER(c_char), ctypes.c_size_t]),
    "dcaxis_set_port_search_path": (None, [c_char_p]),
    "dcaxis_close": (None, [_controller]),
    "dcaxis_path": (c_char_p, [_controller]),
    "dcaxis_list_ports": (c_int32, [c_int32, POINTER(POINTER(c_void_p)), POINTER(c_int32)]),
    "dcaxis_free_paths": (None, [POINTER(c_void_p), c_int32]),
    "dcaxis_probe": (c_int32, [c_char_p, _outcome]),
    "dcaxis_set_timeout": (c_int32, [_controller, c_uint32]),
    "dcaxis_timeout": (c_uint32, [_controller]),
    "dcaxis_stop_now": (None, [_controller]),
    "dcaxis_interrupt": (None, [_controller]),
    "dcaxis_last_outcome": (c_int32, [_controller, _outcome]),
    "dcaxis_command": (c_int32, [_controller, c_int32]),
    "dcaxis_move": (c_int32, [_controller, c_int32]),
    "dcaxis_movr": (c_int32, [_controller, c_int32]),
    "dcaxis_init": (c_int32, [_controller]),
    "dcaxis_group_describe": (POINTER(dcaxis_group_info), [c_int32]),
    "dcaxis_read_group": (c_int32, [_controller, c_int32, POINTER(c_int32), c_uint32]),
    "dcaxis_write_group": (c_int32, [_controller, c_int32, POINTER(c_int32), c_uint32]),
    "dcaxis_device_information": (c_int32, [_controller, POINTER(c_char), POINTER(c_char), POINTER(c_char)]),
    "dcaxis_reset": (c_int32, [_controller]),
    "dcaxis_update_firmware": (c_int32, [_controller, c_char_p, c_uint32, dcaxis_progress_fn, c_void_p]),
    "dcaxis_write_key": (c_int32, [_controller, c_uint32]),
    "dcaxis_has_firmware": (c_int32, [_controller, POINTER(c_int32)]),
}

# libdcaxis-core, found (see ``dcaxis.core_library_path``), loaded and declared on first use.
library = _library.Declared(_library.CORE, PROTOTYPES)
declare = library.declare


def result_text(result: int) -> str:
    return (library().dcaxis_result_text(result) or b"").decode()


def group_info(group: int) -> dcaxis_group_info:
    described = library().dcaxis_group_describe(group)
    if not described:
        raise ValueError(f"the library describes no group {group}")
    info: dcaxis_group_info = described.contents
    return info


def fields(group: int) -> List[Tuple[str, int, int, bool]]:
    """A group's fields as the library's table gives them: (name, offset, width, signed)."""
    info = group_info(group)
    return [(info.fields[i].name.decode(), info.fields[i].offset, info.fields[i].width, bool(info.fields[i].is_signed))
            for i in range(info.field_count)]
