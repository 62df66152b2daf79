"""The Pythonic layer: a controller object per open port, and the module functions.

Every call runs on the caller's thread and blocks until the controller has
answered or the port's time-outs have passed; ctypes releases the GIL
meanwhile. The library itself writes a line on the process's standard error
for each failed call of the host (an open, a read, a write) and each damaged
boot loader reply, before the exception here is raised; redirect file
descriptor 2 to keep or silence them.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from contextlib import contextmanager
from types import TracebackType
from typing import Any, Callable, Iterator, List, Optional, Sequence, Type, TypeVar, Union, overload

from . import _library, native
from .errors import (BadDataError, ChecksumError, ControllerClosedError, DcaxisError, DeviceLostError,
                     ExchangeError, NotThisMakeError, OpenError)
from .records import (AnalogData, CalibrationCoeffs, ChartData, DeviceInformation, EdgesSettings, EngineSettings,
                      FeedbackSettings, FirmwareVersion, HomeSettings, MoveSettings, PidSettings, SecureSettings,
                      Status, SyncSettings, PWM_FREQ, arguments, check_fields, coerce, fit, from_struct, to_int32,
                      to_position, to_struct)

R = TypeVar("R")
PathLike = Union[str, "os.PathLike[str]"]

# Paths cross to the library as the host's narrow strings: the ANSI code page
# that CreateFileA reads on Windows, the file system encoding elsewhere.
_PATH_ENCODING = "mbcs" if sys.platform == "win32" else None


def _encode_path(path: str) -> bytes:
    # The library reads the path up to its first NUL: "a\0b" would open "a".
    if "\0" in path:
        raise ValueError(f"embedded null character in path {path!r}")
    return path.encode(_PATH_ENCODING) if _PATH_ENCODING else os.fsencode(path)


def _decode_path(raw: bytes) -> str:
    return raw.decode(_PATH_ENCODING) if _PATH_ENCODING else os.fsdecode(raw)


def _clear_host_error() -> None:
    ctypes.set_errno(0)
    if sys.platform == "win32":
        ctypes.set_last_error(0)  # type: ignore[attr-defined]


def _host_error() -> int:
    """The errno of the library's last call on this thread (on Windows its last error, as errno)."""
    if sys.platform == "win32":
        code = ctypes.get_last_error()  # type: ignore[attr-defined]
        return OSError(None, None, None, code).errno or 0 if code else 0
    return ctypes.get_errno()


class _Gate:
    """Lets calls run side by side, and reset_locks only while none is inside the library."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._inside = 0
        self._exclusive = False

    @contextmanager
    def shared(self) -> Iterator[None]:
        with self._condition:
            while self._exclusive:
                self._condition.wait()
            self._inside += 1
        try:
            yield
        finally:
            with self._condition:
                self._inside -= 1
                self._condition.notify_all()

    @contextmanager
    def exclusive(self) -> Iterator[None]:
        with self._condition:
            while self._exclusive:
                self._condition.wait()
            self._exclusive = True
            while self._inside:
                self._condition.wait()
        try:
            yield
        finally:
            with self._condition:
                self._exclusive = False
                self._condition.notify_all()


_gate = _Gate()

_MEANINGS = {
    native.FAILED: "no answer, a wrong echo or a failed exchange",
    native.BAD_DATA: "a data check failed",
    native.DEVICE_LOST: "the device was lost",
}


def _error(function: str, result: int, path: Optional[str], values: Any = None) -> DcaxisError:
    where = f" on {path}" if path else ""
    if result == native.FAILED and path and sys.platform != "win32" and not os.path.exists(path):
        # The port vanished between two calls: the library then fails in the
        # purge with -1, yet the device is as lost as when it reports -4.
        return DeviceLostError(f"{function}{where}: the port is gone (result -1)", function, result, path)
    message = f"{function}{where}: {_MEANINGS.get(result, 'failed')} (result {result})"
    if function in ("init_device", "deinit_device"):  # the handshake writes no line of its own
        message = f"{function}{where}: no ready state: no answer, a failed exchange or still not ready after " \
                  f"the retries (result {result})"
    if result == native.FAILED:
        return ExchangeError(message, function, result, path)
    if result == native.BAD_DATA:
        if values is not None:
            return ChecksumError(f"{function}{where}: checksum mismatch (result -3); `values` holds the unverified "
                                 "reply", function, result, path, values)
        return BadDataError(message, function, result, path)
    if result == native.DEVICE_LOST:
        return DeviceLostError(message, function, result, path)
    return DcaxisError(message, function, result, path)


def library_path() -> str:
    """The library file the bindings load (see ``dcaxis._library`` for the search order)."""
    return str(_library.find())


def list_devices(probe: bool = False) -> List[str]:
    """The host's serial ports that may have a controller behind them, in the host's order.

    With ``probe`` each port is opened and listed only if a controller of this
    make answers (up to about 2 seconds per silent port). Returns an empty list
    when there is none. The library's list is given back in every case.
    """
    library = native.library()
    count = ctypes.c_int32(0)
    listed = ctypes.POINTER(ctypes.c_void_p)()
    with _gate.shared():
        library.enumerate_devices(ctypes.byref(count), ctypes.byref(listed), 1 if probe else 0)
    try:
        if not listed:
            return []
        return [_decode_path(ctypes.string_at(listed[i])) for i in range(count.value)]
    finally:
        if listed:
            library.free_enumerate_devices(count.value, listed)


def probe(path: PathLike) -> bool:
    """Whether a controller of this make answers at ``path`` (opened and closed again)."""
    path = os.fspath(path)
    with _gate.shared():
        result: int = native.library().probe_device(_encode_path(path))
    return result == native.OK


def reset_locks() -> None:
    """Reopens the library's system-wide lock, freeing it by force if a dead process left it taken.

    Waits until no other thread of this process is inside the library, as the
    library requires.
    """
    library = native.library()
    with _gate.exclusive():
        library.reset_locks()


class Controller:
    """An open controller port; use it as a context manager.

    ``Controller(path)`` opens the port and runs the initialisation handshake
    (``open_device``), then checks that the device information names this make
    (``check_make``). ``Controller(path, raw=True)`` only opens and configures
    the port (``open_raw_device``), for a controller in its boot loader or one
    to be initialised later with ``init()``.

    Failures raise subclasses of ``dcaxis.DcaxisError`` carrying the C
    function and its result code; where the host failed, the library has also
    written its own line on the process's standard error. A closed controller refuses every
    call with ``ControllerClosedError`` and sends nothing.

    One controller may be shared by several threads: the library serialises
    their exchanges, and ``close`` waits for a call in progress to end, so no
    call ever uses a handle that has been closed.
    """

    def __init__(self, path: PathLike, raw: bool = False, check_make: bool = True) -> None:
        self.path = os.fspath(path)
        self.raw = raw
        self._library = native.library()
        self._lock = threading.Lock()
        self._handle: Optional[int] = None
        function = "open_raw_device" if raw else "open_device"
        with _gate.shared():
            _clear_host_error()
            handle = getattr(self._library, function)(_encode_path(self.path))
            code = _host_error()
        if handle == native.NO_DEVICE:
            # A port that cannot be opened is logged by the library; a controller that
            # stays not ready is not.
            if code:
                raise OpenError(f"{function}: cannot open the port at {self.path}: {os.strerror(code)}", function,
                                native.FAILED, self.path, code)
            what = "cannot open the port" if raw else "cannot open the port or bring the controller to a ready state"
            raise OpenError(f"{function}: {what} at {self.path}", function, native.FAILED, self.path)
        self._handle = handle
        if raw or not check_make:
            return
        try:
            information = self.device_information()
        except BaseException:
            self.close()
            raise
        if information.manufacturer != native.MANUFACTURER:
            self.close()
            raise NotThisMakeError(f"{self.path} answers as {information.manufacturer!r}, "
                                   f"not as a controller of this make ({native.MANUFACTURER!r})",
                                   "get_device_information", None, self.path, information.manufacturer)

    # ---- lifetime --------------------------------------------------------------

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        try:
            self.close()
        except DcaxisError:
            if kind is None:
                raise  # otherwise the error that ended the block is the one to see

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
            except Exception:
                pass

    def __repr__(self) -> str:
        return f"<dcaxis.Controller {self.path!r} {'closed' if self.closed else 'open'}>"

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def handle(self) -> int:
        """The library's device handle, for calls through ``dcaxis.native``."""
        handle = self._handle
        if handle is None:
            raise ControllerClosedError(f"controller {self.path} is closed", None, None, self.path)
        return handle

    def close(self) -> None:
        """Closes the port (``close_device``); waits for a call in progress. Closing twice does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            with _gate.shared():
                result = self._library.close_device(handle)
        if result != native.OK:
            raise _error("close_device", result, self.path)

    # ---- the calls -------------------------------------------------------------

    def _call(self, function: str, *args: Any) -> int:
        with self._lock:
            if self._handle is None:
                raise ControllerClosedError(f"{function}: controller {self.path} is closed", function, None,
                                            self.path)
            with _gate.shared():
                return int(getattr(self._library, function)(self._handle, *args))

    def _do(self, function: str, *args: Any) -> None:
        result = self._call(function, *args)
        if result != native.OK:
            raise _error(function, result, self.path)

    def _read(self, function: str, outputs: List[Any], convert: Callable[[], R]) -> R:
        result = self._call(function, *outputs)
        if result == native.OK:
            return convert()
        # On -3 the library has filled the outputs before comparing the checksum.
        raise _error(function, result, self.path, convert() if result == native.BAD_DATA else None)

    def _read_struct(self, function: str, cls: Type[R], struct_type: Type[ctypes.Structure]) -> R:
        struct = struct_type()
        return self._read(function, [struct], lambda: from_struct(cls, struct))

    def _read_ints(self, function: str, cls: Type[R], count: int) -> R:
        outputs = [ctypes.c_int32(0) for _ in range(count)]
        return self._read(function, outputs, lambda: cls(*(output.value for output in outputs)))

    # ---- action commands: each returns once the controller has echoed it --------

    def stop(self) -> None:
        """Sends "stop"."""
        self._do("command_stop")

    def zero(self) -> None:
        """Sends "zero"."""
        self._do("command_zero")

    def home(self) -> None:
        """Sends "home"; returns at the echo, not when homing ends."""
        self._do("command_home")

    def left(self) -> None:
        """Sends "left"; the axis runs until stopped."""
        self._do("command_left")

    def right(self) -> None:
        """Sends "rigt"; the axis runs until stopped."""
        self._do("command_right")

    def read_settings(self) -> None:
        """Sends "read": the controller takes its settings from its store."""
        self._do("command_read_settings")

    def save_settings(self) -> None:
        """Sends "save": the controller puts its settings into its store."""
        self._do("command_save_settings")

    def calibrate(self) -> None:
        """Sends "calb"."""
        self._do("command_calibrate")

    def move(self, position: int) -> None:
        """Sends "move" to an absolute position (32 bits); returns at once, not when the move ends."""
        self._do("command_move", to_position(position, "position"))

    def move_by(self, offset: int) -> None:
        """Sends "movr", a move relative to the current position; returns at once."""
        self._do("command_movr", to_position(offset, "offset"))

    # ---- status and identity ---------------------------------------------------

    def status(self) -> Status:
        """The status record ("gets")."""
        return self._read_struct("get_status", Status, native.status_t)

    def device_information(self) -> DeviceInformation:
        """The three identity texts ("geti"); the manufacturer is "QOVR" for this make."""
        texts = [ctypes.create_string_buffer(size) for size in (5, 3, 9)]
        return self._read("get_device_information", texts,
                          lambda: DeviceInformation(*(text.value.decode("latin-1") for text in texts)))

    def firmware_version(self) -> FirmwareVersion:
        return self._read_ints("get_firmware_version", FirmwareVersion, 3)

    def serial_number(self) -> int:
        """The serial number, all 32 bits as the controller sends them (a signed int)."""
        number = ctypes.c_int32(0)
        return self._read("get_serial_number", [number], lambda: number.value)

    def set_serial_number(self, serial1: int, serial2: int) -> None:
        """Sends "sser" with two values of the controller's own (not what serial_number() reads)."""
        self._do("set_serial_number", to_int32(serial1, "serial1"), to_int32(serial2, "serial2"))

    # ---- settings: each setter takes the record, or its fields by position or name

    def calibration_coeffs(self) -> CalibrationCoeffs:
        return self._read_struct("get_calibration_coeffs", CalibrationCoeffs, native.calibration_coeffs_t)

    @overload
    def set_calibration_coeffs(self, settings: CalibrationCoeffs, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_calibration_coeffs(self, coeffs_a: Sequence[int], coeffs_b: Sequence[int], *,
                               raw: bool = ...) -> None: ...

    def set_calibration_coeffs(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        record = check_fields(coerce(CalibrationCoeffs, args, kwargs), raw)
        self._do("set_calibration_coeffs", to_struct(native.calibration_coeffs_t, record))

    def pwm_freq(self) -> int:
        freq = ctypes.c_int32(0)
        return self._read("get_pwm_freq", [freq], lambda: freq.value)

    def set_pwm_freq(self, freq: int, raw: bool = False) -> None:
        self._do("set_pwm_freq", fit(freq, "freq", PWM_FREQ, raw))

    def feedback_settings(self) -> FeedbackSettings:
        return self._read_ints("get_feedback_settings", FeedbackSettings, 2)

    @overload
    def set_feedback_settings(self, settings: FeedbackSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_feedback_settings(self, setting1: int, setting2: int, *, raw: bool = ...) -> None: ...

    def set_feedback_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_feedback_settings", *arguments(check_fields(coerce(FeedbackSettings, args, kwargs), raw)))

    def move_settings(self) -> MoveSettings:
        return self._read_ints("get_move_settings", MoveSettings, 3)

    @overload
    def set_move_settings(self, settings: MoveSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_move_settings(self, setting1: int, setting2: int, setting3: int, *, raw: bool = ...) -> None: ...

    def set_move_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        """``set_move_settings(MoveSettings(...))`` or ``set_move_settings(setting1, setting2, setting3)``.

        Every setter refuses a value its field cannot hold (``ValueError``, nothing sent); ``raw=True`` sends
        the low bits of any 32-bit value instead."""
        self._do("set_move_settings", *arguments(check_fields(coerce(MoveSettings, args, kwargs), raw)))

    def engine_settings(self) -> EngineSettings:
        return self._read_struct("get_engine_settings", EngineSettings, native.engine_settings_t)

    @overload
    def set_engine_settings(self, settings: EngineSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_engine_settings(self, *values: int, **fields: int) -> None: ...

    def set_engine_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_engine_settings", to_struct(native.engine_settings_t, check_fields(coerce(EngineSettings, args, kwargs), raw)))

    def secure_settings(self) -> SecureSettings:
        return self._read_ints("get_secure_settings", SecureSettings, 3)

    @overload
    def set_secure_settings(self, settings: SecureSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_secure_settings(self, setting1: int, setting2: int, setting3: int, *, raw: bool = ...) -> None: ...

    def set_secure_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_secure_settings", *arguments(check_fields(coerce(SecureSettings, args, kwargs), raw)))

    def edges_settings(self) -> EdgesSettings:
        return self._read_ints("get_edges_settings", EdgesSettings, 4)

    @overload
    def set_edges_settings(self, settings: EdgesSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_edges_settings(self, setting1: int, setting2: int, setting3: int, setting4: int, *,
                           raw: bool = ...) -> None: ...

    def set_edges_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_edges_settings", *arguments(check_fields(coerce(EdgesSettings, args, kwargs), raw)))

    def pid_settings(self) -> PidSettings:
        return self._read_struct("get_pid_settings", PidSettings, native.pid_settings_t)

    @overload
    def set_pid_settings(self, settings: PidSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_pid_settings(self, *values: int, **fields: int) -> None: ...

    def set_pid_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_pid_settings", to_struct(native.pid_settings_t, check_fields(coerce(PidSettings, args, kwargs), raw)))

    def sync_settings(self) -> SyncSettings:
        return self._read_struct("get_sync_settings", SyncSettings, native.sync_settings_t)

    @overload
    def set_sync_settings(self, settings: SyncSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_sync_settings(self, *values: int, **fields: int) -> None: ...

    def set_sync_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_sync_settings", to_struct(native.sync_settings_t, check_fields(coerce(SyncSettings, args, kwargs), raw)))

    def home_settings(self) -> HomeSettings:
        return self._read_struct("get_home_settings", HomeSettings, native.home_settings_t)

    @overload
    def set_home_settings(self, settings: HomeSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_home_settings(self, setting1: int, setting2: int, setting3: int, setting4: int, *,
                          raw: bool = ...) -> None: ...

    def set_home_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._do("set_home_settings", *arguments(check_fields(coerce(HomeSettings, args, kwargs), raw)))

    # ---- telemetry -------------------------------------------------------------

    def analog_data(self) -> AnalogData:
        return self._read_struct("get_analog_data", AnalogData, native.analog_data_t)

    def chart_data(self) -> ChartData:
        return self._read_struct("get_chart_data", ChartData, native.chart_data_t)

    # ---- connection ------------------------------------------------------------

    def init(self) -> None:
        """Runs the initialisation handshake (``init_device``): up to 4.6 s until a ready state."""
        self._do("init_device")

    def deinit(self) -> None:
        """``deinit_device``, which does exactly what ``init`` does."""
        self._do("deinit_device")

    # ---- service mode ----------------------------------------------------------

    def reset(self) -> None:
        """Sends the reset frame, taking the controller into its boot loader; awaits no answer."""
        self._do("command_reset")

    def update_firmware(self, image: Union[bytes, bytearray, memoryview, PathLike]) -> None:
        """Writes a firmware image (TI-TXT text) through the boot loader.

        ``image`` is the image itself (bytes) or the path of its file. Every
        other call of the library waits meanwhile, at least 500 ms per section.
        A damaged image raises ``BadDataError``.
        """
        if isinstance(image, (bytes, bytearray, memoryview)):
            data = bytes(image)
        else:
            with open(os.fspath(image), "rb") as file:
                data = file.read()
        if len(data) >= 1 << 31:
            raise ValueError("a firmware image is smaller than 2 GiB")
        self._do("command_update_firmware", data, len(data))

    def write_key(self, key: int) -> None:
        """Resets the controller and writes a 32-bit key (0 to 2**32-1) to its boot loader."""
        if not 0 <= key < 1 << 32:
            raise ValueError(f"key={key} is not a 32-bit unsigned value")
        self._do("write_key", key)

    def has_firmware(self) -> bool:
        """Whether the controller holds a firmware, in whichever protocol it is speaking."""
        present = ctypes.c_uint8(0)
        # Its -3 is a wrong reply, not unverified data: the flag stays untouched.
        self._do("has_firmware", present)
        return bool(present.value)
