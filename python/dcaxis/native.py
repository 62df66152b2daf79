"""The low layer: the library's 50 functions and its records, as ctypes sees them.

Every function is declared with its ``argtypes`` and ``restype``, so a wrong
argument raises ``ctypes.ArgumentError`` instead of reaching the library as a
stray integer. The names are the C names; nothing here converts results into
exceptions (``dcaxis.Controller`` does that).

Like every call of the library, these write their failure lines to the
process's standard error.
"""
from __future__ import annotations

import ctypes
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint8, c_uint32
from typing import Dict, List, Tuple, Type

from . import _library

OK = 0
FAILED = -1
BAD_DATA = -3
DEVICE_LOST = -4
NO_DEVICE = -1

# The maker's name in the device information, as probe_device compares it.
MANUFACTURER = "QOVR"


def _fields(prefix: str, count: int) -> List[Tuple[str, type]]:
    return [(f"{prefix}{i}", c_int32) for i in range(1, count + 1)]


class status_t(ctypes.Structure):
    _fields_ = [("state", c_int32)] + _fields("status", 7) + [("reserved", c_int32)]


class calibration_coeffs_t(ctypes.Structure):
    _fields_ = [("coeffs_a", c_int32 * 6), ("coeffs_b", c_int32 * 6)]


class engine_settings_t(ctypes.Structure):
    _fields_ = _fields("setting", 7)


class pid_settings_t(ctypes.Structure):
    _fields_ = _fields("setting", 21)


class sync_settings_t(ctypes.Structure):
    _fields_ = _fields("setting", 6)


class home_settings_t(ctypes.Structure):
    _fields_ = _fields("setting", 4)


class analog_data_t(ctypes.Structure):
    _fields_ = _fields("value", 20)


class chart_data_t(ctypes.Structure):
    _fields_ = _fields("value", 7)


# The sizes the header's static_asserts fix; a record that drifts from them
# would let the library write past a Python buffer.
RECORD_SIZES: Dict[Type[ctypes.Structure], int] = {
    status_t: 9 * 4,
    calibration_coeffs_t: 12 * 4,
    engine_settings_t: 7 * 4,
    pid_settings_t: 21 * 4,
    sync_settings_t: 6 * 4,
    home_settings_t: 4 * 4,
    analog_data_t: 20 * 4,
    chart_data_t: 7 * 4,
}
for _record, _size in RECORD_SIZES.items():
    if ctypes.sizeof(_record) != _size:  # pragma: no cover - a broken build of this module
        raise ImportError(f"{_record.__name__} is {ctypes.sizeof(_record)} bytes, the library's is {_size}")

_i32 = c_int32
_p32 = POINTER(c_int32)

# name: (restype, argtypes), for all 50 exported functions.
PROTOTYPES: _library.Prototypes = {
    "reset_locks": (_i32, []),
    "command_stop": (_i32, [_i32]),
    "command_zero": (_i32, [_i32]),
    "command_home": (_i32, [_i32]),
    "command_left": (_i32, [_i32]),
    "command_right": (_i32, [_i32]),
    "command_read_settings": (_i32, [_i32]),
    "command_save_settings": (_i32, [_i32]),
    "command_calibrate": (_i32, [_i32]),
    "command_move": (_i32, [_i32, _i32]),
    "command_movr": (_i32, [_i32, _i32]),
    "get_status": (_i32, [_i32, POINTER(status_t)]),
    "get_device_information": (_i32, [_i32, POINTER(c_char), POINTER(c_char), POINTER(c_char)]),
    "get_firmware_version": (_i32, [_i32, _p32, _p32, _p32]),
    "get_serial_number": (_i32, [_i32, _p32]),
    "set_serial_number": (_i32, [_i32, _i32, _i32]),
    "get_calibration_coeffs": (_i32, [_i32, POINTER(calibration_coeffs_t)]),
    "set_calibration_coeffs": (_i32, [_i32, POINTER(calibration_coeffs_t)]),
    "get_pwm_freq": (_i32, [_i32, _p32]),
    "set_pwm_freq": (_i32, [_i32, _i32]),
    "get_feedback_settings": (_i32, [_i32, _p32, _p32]),
    "set_feedback_settings": (_i32, [_i32, _i32, _i32]),
    "get_move_settings": (_i32, [_i32, _p32, _p32, _p32]),
    "set_move_settings": (_i32, [_i32, _i32, _i32, _i32]),
    "get_engine_settings": (_i32, [_i32, POINTER(engine_settings_t)]),
    "set_engine_settings": (_i32, [_i32, POINTER(engine_settings_t)]),
    "get_secure_settings": (_i32, [_i32, _p32, _p32, _p32]),
    "set_secure_settings": (_i32, [_i32, _i32, _i32, _i32]),
    "get_edges_settings": (_i32, [_i32, _p32, _p32, _p32, _p32]),
    "set_edges_settings": (_i32, [_i32, _i32, _i32, _i32, _i32]),
    "get_pid_settings": (_i32, [_i32, POINTER(pid_settings_t)]),
    "set_pid_settings": (_i32, [_i32, POINTER(pid_settings_t)]),
    "get_sync_settings": (_i32, [_i32, POINTER(sync_settings_t)]),
    "set_sync_settings": (_i32, [_i32, POINTER(sync_settings_t)]),
    "get_home_settings": (_i32, [_i32, POINTER(home_settings_t)]),
    "set_home_settings": (_i32, [_i32, _i32, _i32, _i32, _i32]),
    "get_analog_data": (_i32, [_i32, POINTER(analog_data_t)]),
    "get_chart_data": (_i32, [_i32, POINTER(chart_data_t)]),
    "open_raw_device": (_i32, [c_char_p]),
    "open_device": (_i32, [c_char_p]),
    "close_device": (_i32, [_i32]),
    "probe_device": (_i32, [c_char_p]),
    "init_device": (_i32, [_i32]),
    "deinit_device": (_i32, [_i32]),
    # The list is taken as a raw pointer so that ctypes makes no copy of it:
    # free_enumerate_devices must get back the very array the library allocated.
    "enumerate_devices": (_i32, [_p32, POINTER(POINTER(ctypes.c_void_p)), _i32]),
    "free_enumerate_devices": (_i32, [_i32, POINTER(ctypes.c_void_p)]),
    "command_reset": (_i32, [_i32]),
    "command_update_firmware": (_i32, [_i32, c_char_p, _i32]),
    "write_key": (_i32, [_i32, c_uint32]),
    "has_firmware": (_i32, [_i32, POINTER(c_uint8)]),
}

# The shared library, found (see ``dcaxis.library_path``), loaded and declared on first use.
library = _library.Declared(_library.FACADE, PROTOTYPES)
declare = library.declare
