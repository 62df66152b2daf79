"""The Pythonic layer: a controller object per open port, and the module functions.

It stands on the library's core (libdcaxis-core): one object per controller,
whose calls the library serialises first come, first served, while calls on
different controllers run side by side. Every call runs on the caller's
thread and blocks until the controller has answered or the controller's
time-out (``timeout``, about one second unless set) has passed; ctypes
releases the GIL meanwhile. The library writes nothing on standard error or
anywhere else.

``stop_now()`` may be called from any thread: it ends the call that waits for
the controller and sends "stop" ahead of every other. Ctrl-C in the main
thread ends a wait at once, through the library's interrupt, and raises
``KeyboardInterrupt`` as usual.
"""
from __future__ import annotations

import ctypes
import errno
import math
import numbers
import os
import signal
import socket
import sys
import threading
import time
from contextlib import contextmanager
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type, TypeVar,
                    Union, cast, overload)

from . import _library, core, native, records
from .profile import MOVING, POSITION, Profile
from .errors import (BadArgumentError, CancelledError, ChecksumError, ControllerClosedError, DamagedImageError, DcaxisError,
                     DeviceLostError, NoReplyError, NotThisMakeError, OpenError, PortError, ShortReplyError,
                     WrongEchoError)
from .records import DeviceInformation, coerce, check_fields, fit, to_int32, to_position

if TYPE_CHECKING:  # made from the library's tables when first used
    from .records import (AnalogData, CalibrationCoeffs, ChartData, EdgesSettings, EngineSettings,  # noqa: F401
                          FeedbackSettings, FirmwareVersion, HomeSettings, MoveSettings, PidSettings,
                          SecureSettings, Status, SyncSettings)

R = TypeVar("R")
PathLike = Union[str, "os.PathLike[str]"]

# Paths cross to the library as the host's narrow strings: the ANSI code page
# that CreateFileA reads on Windows, the file system encoding elsewhere.
_PATH_ENCODING = "mbcs" if sys.platform == "win32" else None

DEFAULT_TIMEOUT = 1.0


def _milliseconds(seconds: Any) -> int:
    """A time-out in seconds as the library's milliseconds; refuses what is no number of seconds."""
    # Not anything float() takes: True and "1" are no time-out.
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(seconds).__name__}")
    if not math.isfinite(seconds):
        raise ValueError(f"timeout={seconds} is outside 0.001 to 3600 s")
    milliseconds = round(float(seconds) * 1000.0)
    if not 1 <= milliseconds <= 3_600_000:
        raise ValueError(f"timeout={seconds} is outside 0.001 to 3600 s")
    return milliseconds


def _encode_path(path: str) -> bytes:
    # The library reads the path up to its first NUL: "a\0b" would open "a".
    if "\0" in path:
        raise ValueError(f"embedded null character in path {path!r}")
    return path.encode(_PATH_ENCODING) if _PATH_ENCODING else os.fsencode(path)


def _decode_path(raw: bytes) -> str:
    return raw.decode(_PATH_ENCODING) if _PATH_ENCODING else os.fsdecode(raw)


# The result code the 50 functions give for each outcome, kept in ``result``.
_LEGACY_RESULT = {
    core.NO_REPLY: native.FAILED, core.SHORT_REPLY: native.FAILED, core.WRONG_ECHO: native.FAILED,
    core.CHECKSUM_MISMATCH: native.BAD_DATA, core.PORT_ERROR: native.FAILED, core.LOST: native.DEVICE_LOST,
    core.NOT_THIS_MAKE: native.BAD_DATA, core.BAD_ARGUMENT: native.FAILED, core.DAMAGED_IMAGE: native.BAD_DATA,
    core.CANCELLED: native.FAILED,
}


def _text(raw: bytes) -> str:
    return raw.decode(errors="replace")


def describe(outcome: core.dcaxis_outcome, timeout: Optional[float] = None, path: Optional[str] = None) -> str:
    """The outcome in words, with its detail."""
    result = outcome.result
    where = f" on {path}" if path else ""
    if result == core.NO_REPLY:
        after = f" after {timeout:.1f} s" if timeout else ""
        return f"no reply from the controller{where}{after}"
    if result == core.SHORT_REPLY:
        return f"short reply: {outcome.received} of {outcome.expected} bytes{where}"
    if result == core.WRONG_ECHO:
        came = " ".join(f"{byte:02X}" for byte in outcome.came[:outcome.came_length])
        return f"wrong echo{where}: {came} came" if came else f"wrong echo{where}"
    if result == core.CHECKSUM_MISMATCH:
        return (f"checksum mismatch{where}: {outcome.checksum_read:04X} came, the payload gives "
                f"{outcome.checksum_computed:04X}")
    if result in (core.PORT_ERROR, core.LOST):
        what = "port error" if result == core.PORT_ERROR else "device lost"
        text = _text(outcome.system_text) or _text(outcome.reason)
        return f"{what}{where}: {text}" if text else f"{what}{where}"
    if result == core.DAMAGED_IMAGE:
        line = f" at line {outcome.image_line}" if outcome.image_line else ""
        return f"damaged firmware image{line}: {_text(outcome.reason)}"
    if result == core.BAD_ARGUMENT:
        return f"argument refused: {_text(outcome.reason)}"
    if result == core.CANCELLED:
        return f"cancelled{where} (a stop or an interrupt ended the wait)"
    if result == core.NOT_THIS_MAKE:
        return f"not a controller of this make{where}"
    return core.result_text(result)


# What a port's read or write fails with once its device is gone (hung up, unplugged).
_LOST_ERRNOS = (errno.EIO, errno.ENXIO, errno.ENODEV)

_CLASSES: Dict[int, Type[DcaxisError]] = {
    core.NO_REPLY: NoReplyError, core.SHORT_REPLY: ShortReplyError, core.WRONG_ECHO: WrongEchoError,
    core.CHECKSUM_MISMATCH: ChecksumError, core.PORT_ERROR: PortError, core.LOST: DeviceLostError,
    core.NOT_THIS_MAKE: NotThisMakeError, core.BAD_ARGUMENT: BadArgumentError, core.DAMAGED_IMAGE: DamagedImageError,
    core.CANCELLED: CancelledError,
}


# The Python name of each call whose C name (kept in an error's ``function``)
# is not the method's with its "get_" or "command_" taken off.
_OTHER_NAMES = {"command_movr": "move_by", "open_device": "Controller", "open_raw_device": "Controller",
                "init_device": "init", "deinit_device": "deinit", "enumerate_devices": "list_devices"}


def python_name(function: str) -> str:
    """What a message calls the C function ``function``: the Python call that made it ("status()")."""
    name = _OTHER_NAMES.get(function)
    if name is None:
        name = function
        for prefix in ("get_", "command_"):
            if name.startswith(prefix):
                name = name[len(prefix):]
    return f"{name}()" if name != "Controller" else ("Controller(raw=True)" if function == "open_raw_device"
                                                     else "Controller()")


def _error(function: str, outcome: core.dcaxis_outcome, path: Optional[str], timeout: Optional[float] = None,
           values: Any = None) -> DcaxisError:
    """The exception of a failed call: the outcome's class, carrying its detail."""
    result = outcome.result
    if result == core.PORT_ERROR and sys.platform != "win32" and outcome.system_code in _LOST_ERRNOS:
        # The library classes a hang-up met while it purges the line before a
        # request as a port error; the device is as lost as when a read meets it.
        outcome.result = result = core.LOST
    message = f"{python_name(function)}: {describe(outcome, timeout, path)}"
    cls = _CLASSES.get(result, DcaxisError)
    legacy = _LEGACY_RESULT.get(result, native.FAILED)
    if cls is ChecksumError:
        error: DcaxisError = ChecksumError(message + "; `values` holds the unverified reply"
                                           if values is not None else message, function, legacy, path, values)
    elif cls is PortError:
        error = PortError(message, function, legacy, path, outcome.system_code or None)
    else:
        error = cls(message, function, legacy, path)
    error.outcome = core.Result.of(result)
    error.detail = outcome
    return error


class _InterruptBridge:
    """Lets Ctrl-C end a wait of the main thread at once.

    Python runs its signal handlers only between bytecodes, so a main thread
    waiting inside the library would see its KeyboardInterrupt only when the
    wait ends. While the main thread is inside a call, the interpreter's
    wake-up descriptor is a pipe of ours: a thread of ours reads each signal's
    byte from it, interrupts the controller the main thread waits on (the
    call then ends at once) and hands the byte on to the descriptor that was
    set before (an event loop's), so that nobody misses a signal.
    """

    def __init__(self) -> None:
        self._started = threading.Lock()
        self._write = -1
        self._sockets: Tuple[socket.socket, ...] = ()  # kept open for the life of the process
        self._waiting: Optional[Tuple[int, int]] = None  # (handle, previous descriptor) of the main thread's call
        self._returned = threading.Event()  # set once the main thread's call has returned

    def _start(self) -> int:
        with self._started:
            if self._write < 0:
                # A socket pair rather than a pipe: Windows takes only a socket as the wake-up descriptor.
                reader, writer = socket.socketpair()
                writer.setblocking(False)
                self._sockets = (reader, writer)
                threading.Thread(target=self._watch, args=(reader,), name="dcaxis-interrupt", daemon=True).start()
                self._write = writer.fileno()
            return self._write

    def _watch(self, reader: socket.socket) -> None:
        while True:
            data = reader.recv(64)
            if not data:
                return
            waiting = self._waiting
            if waiting is None:
                continue
            handle, previous = waiting
            core.library().dcaxis_interrupt(handle)
            # Handed on where a descriptor takes a plain write (on Windows the one
            # set before is a socket of another's, left to its own wake-up).
            if previous >= 0 and sys.platform != "win32":
                try:
                    os.write(previous, data)
                except OSError:
                    pass
            # A signal that comes as the call enters the library, before its wait
            # has begun, ends nothing there (an interrupt with no call in flight
            # has no effect): given again until the call has returned.
            while self._waiting is waiting and not self._returned.wait(0.005):
                core.library().dcaxis_interrupt(handle)

    @contextmanager
    def call(self, handle: int) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        write = self._start()
        try:
            previous = signal.set_wakeup_fd(write, warn_on_full_buffer=False)
        except ValueError:  # not the main interpreter's main thread after all
            yield
            return
        self._returned.clear()
        self._waiting = (handle, previous if previous != write else -1)
        try:
            yield
        finally:
            self._returned.set()
            self._waiting = None
            signal.set_wakeup_fd(previous if previous != write else -1)


_interrupts = _InterruptBridge()


_log_sink: Any = None  # the ctypes callback the library holds, kept alive here


def set_log(handler: Optional[Callable[[int, str], Any]], level: int = core.LOG_WARNING) -> None:
    """Lets the library's own lines reach ``handler(level, line)``: lines of ``level``
    (``dcaxis.core.LOG_ERROR``: failed system calls; ``LOG_WARNING``: also refused
    replies and images; ``LOG_OUTCOME``: also one line per call with its outcome;
    ``LOG_FRAME``: also every frame) and more severe. ``None`` (the default) drops every line.

    The handler runs on the thread of the call that logs, inside the call; it
    must not call the library. Set it while no call is in flight.
    """
    global _log_sink

    def deliver(_: Any, line_level: int, line: bytes) -> None:
        try:
            handler(line_level, line.decode(errors="replace"))  # type: ignore[misc]
        except Exception:  # a handler's failure must not unwind through the library
            pass

    sink = core.dcaxis_log_fn(deliver) if handler is not None else core.dcaxis_log_fn()
    core.library().dcaxis_set_log(sink, level if handler is not None else core.LOG_NONE, None)
    _log_sink = sink


def library_path() -> str:
    """The core library file the bindings load (see ``dcaxis._library`` for the search order)."""
    return str(_library.find(_library.CORE))


def list_devices(probe: bool = False) -> List[str]:
    """The host's serial ports that may have a controller behind them, in the host's order.

    With ``probe`` each port is opened briefly and listed only if a controller
    of this make answers; ports other programs hold are passed over. Returns
    an empty list when there is none.
    """
    library = core.library()
    count = ctypes.c_int32(0)
    listed = ctypes.POINTER(ctypes.c_void_p)()
    result = library.dcaxis_list_ports(1 if probe else 0, ctypes.byref(listed), ctypes.byref(count))
    try:
        if result != core.DONE:
            outcome = core.dcaxis_outcome(result=result)
            raise _error("enumerate_devices", outcome, None)
        if not listed:
            return []
        return [_decode_path(ctypes.string_at(listed[i])) for i in range(count.value)]
    finally:
        if listed:
            library.dcaxis_free_paths(listed, count.value)


def set_port_search_path(search_path: Optional[str]) -> None:
    """Ports discovery looks at beside the host's own (``dcaxis_set_port_search_path``): entries separated
    by ``os.pathsep``, each a port's path or a folder of links to ports (a COM name on Windows). ``None``
    goes back to the environment's ``DCAXIS_PORT_PATH``."""
    core.library().dcaxis_set_port_search_path(None if search_path is None else _encode_path(search_path))


class ReopenReport:
    """What a reopen found: the paths before and now, the status read before anything was sent, and what
    changed. ``text`` is the library's own line for it."""

    def __init__(self, report: core.dcaxis_reopen_report, text: str) -> None:
        self.path_before = _decode_path(report.path_before)
        self.path_now = _decode_path(report.path_now)
        self.port_changed = bool(report.port_changed)
        self.status_known = bool(report.status_known)
        self.state_before: Optional[int] = report.state_before if report.status_known else None
        self.position_before: Optional[int] = report.position_before if report.status_known else None
        self.state_now = int(report.state_now)
        self.position_now = int(report.position_now)
        self.position_jumped = bool(report.position_jumped)
        self.restarted = bool(report.restarted)
        self.status_values = list(report.status)
        self.text = text

    def __repr__(self) -> str:
        return f"<dcaxis.ReopenReport {self.text!r}>"


def probe(path: PathLike) -> bool:
    """Whether a controller of this make answers at ``path`` (opened and closed again)."""
    encoded = _encode_path(os.fspath(path))
    return bool(core.library().dcaxis_probe(encoded, None) == core.DONE)


def reset_locks() -> None:
    """Reopens the machine-wide lock of the 50 functions (``dcaxis.native``), freeing it by force if a dead
    process left it taken. ``Controller`` takes no such lock: its calls go on meanwhile."""
    native.library().reset_locks()


class Controller:
    """An open controller port; use it as a context manager.

    ``Controller(path)`` opens the port for this process alone and runs the
    initialisation handshake, then checks that the device information names
    this make (``check_make``). ``Controller(path, raw=True)`` only opens and
    configures the port, for a controller in its boot loader or one to be
    initialised later with ``init()``. ``timeout`` is the time in seconds that
    one exchange may take in all (about one second unless set; settable
    later through the attribute).

    Failures raise the class of the library's outcome (``NoReplyError``,
    ``ChecksumError``, ``DeviceLostError``, ...; see ``dcaxis.errors``),
    which carries the outcome's detail. A closed controller refuses every call
    with ``ControllerClosedError`` and sends nothing.

    One controller may be shared by several threads: the library serialises
    their exchanges first come, first served, and ``close`` waits for the calls
    in progress to end, so no call ever uses an object that has been closed.

    ``profile`` describes the axis (a profile file's path, or a
    ``dcaxis.Profile``): ``position``, ``move_to`` and ``move_by`` then speak
    its unit, and a target outside its limits raises ``ValueError`` before
    anything is sent. A file given here is read before the port is opened
    (``ProfileError``, a ``ValueError``, names each fault with its line).
    Without one, the profile in force is found when first needed: the file
    DCAXIS_PROFILE names, else the search folders' file with this
    controller's serial number, else none (counts, as ``move``).

    With ``reconnect=True`` the controller's serial number is read at open,
    and a call that finds the device lost looks for it again by that number
    for up to ``reconnect_wait`` seconds, on whatever port it has now
    (``reopen``): the call still raises its ``DeviceLostError`` (nothing is
    sent again on its own), whose ``reopened`` holds the ``ReopenReport``
    when the controller is back, and the next call goes to its new port.
    """

    def __init__(self, path: PathLike, raw: bool = False, check_make: bool = True,
                 timeout: Optional[float] = None, profile: Union[None, PathLike, Profile] = None,
                 reconnect: bool = False, reconnect_wait: float = 30.0) -> None:
        self._handle: Optional[int] = None
        self._profile: Optional[Profile] = None
        if isinstance(profile, Profile):
            self._profile = profile.checked()
        elif profile is not None:
            self._profile = Profile.read(profile)
        self.path = os.fspath(path)
        self.raw = raw
        self.reconnect = reconnect
        self.reconnect_wait = reconnect_wait
        self.last_reopen: Optional[ReopenReport] = None
        self._reopening = False
        self._lost = False  # a reopen found nothing: the object has no port until one does
        milliseconds = _milliseconds(timeout) if timeout is not None else None  # refused before the port opens
        self._library = core.library()
        self._state = threading.Condition()
        self._inside = 0
        function = "open_raw_device" if raw else "open_device"
        encoded = _encode_path(self.path)
        handle = ctypes.c_void_p()
        outcome = core.dcaxis_outcome()
        result = self._library.dcaxis_open(encoded, 1 if raw else 0, ctypes.byref(handle), ctypes.byref(outcome))
        if result != core.DONE:
            cause = _error(function, outcome, self.path, DEFAULT_TIMEOUT)
            if result == core.PORT_ERROR and outcome.system_code:
                code = outcome.system_code
                raise OpenError(f"{python_name(function)}: cannot open the port at {self.path}: {os.strerror(code)}",
                                function, native.FAILED, self.path, code) from cause
            what = "cannot open the port" if raw or result == core.PORT_ERROR else "no ready state"
            error = OpenError(f"{python_name(function)}: {what} at {self.path}: {describe(outcome)}", function,
                              native.FAILED, self.path)
            error.outcome, error.detail = core.Result.of(result), outcome
            raise error from cause
        self._handle = handle.value
        try:
            if milliseconds is not None:
                self._library.dcaxis_set_timeout(self._handle, milliseconds)
            if reconnect and not raw:
                self.serial_number()  # the core finds it again by this number
            if raw or not check_make:
                return
            information = self.device_information()
            if information.manufacturer != native.MANUFACTURER:
                raise NotThisMakeError(f"{self.path} answers as {information.manufacturer!r}, "
                                       f"not as a controller of this make ({native.MANUFACTURER!r})",
                                       "get_device_information", None, self.path, information.manufacturer)
        except BaseException:
            self.close()
            raise

    # ---- lifetime --------------------------------------------------------------

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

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
    def core_handle(self) -> int:
        """The address of the library's controller object, for calls through ``dcaxis.core``."""
        handle = self._handle
        if handle is None:
            raise ControllerClosedError(f"controller {self.path} is closed", None, None, self.path)
        return handle

    @property
    def handle(self) -> int:
        """Refused: a handle of the 50 functions (``dcaxis.native``) comes from their own ``open_device``.

        A Controller stands on the core and has no such handle; handing the
        core's object to those functions as one would reach another port.
        """
        self.core_handle  # a closed controller says so first
        raise DcaxisError(f"controller {self.path} stands on the library's core and has no handle of the 50 "
                          "functions: open one with dcaxis.native's open_device, or use core_handle with "
                          "dcaxis.core", None, None, self.path)

    def close(self) -> None:
        """Closes the port; waits for the calls in progress. Closing twice does nothing."""
        with self._state:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            while self._inside:
                self._state.wait()
        self._library.dcaxis_close(handle)

    @contextmanager
    def _entered(self, function: str) -> Iterator[int]:
        with self._state:
            handle = self._handle
            if handle is None:
                raise ControllerClosedError(f"{python_name(function)}: controller {self.path} is closed", function,
                                            None,
                                            self.path)
            self._inside += 1
        try:
            yield handle
        finally:
            with self._state:
                self._inside -= 1
                if not self._inside:
                    self._state.notify_all()

    @classmethod
    def open_serial(cls, serial_number: int, timeout: Optional[float] = None, reconnect: bool = False,
                    reconnect_wait: float = 30.0) -> "Controller":
        """The controller whose serial number is ``serial_number``, found by discovery with probing (the
        search path included, see ``set_port_search_path``) and opened with its handshake."""
        library = core.library()
        handle = ctypes.c_void_p()
        outcome = core.dcaxis_outcome()
        result = library.dcaxis_open_serial(serial_number & 0xFFFFFFFF, ctypes.byref(handle), ctypes.byref(outcome))
        if result != core.DONE:
            raise _error("open_serial", outcome, None, DEFAULT_TIMEOUT)
        opened = cls.__new__(cls)
        opened.path = _decode_path(library.dcaxis_path(handle))
        opened.raw = False
        opened.reconnect = reconnect
        opened.reconnect_wait = reconnect_wait
        opened.last_reopen = None
        opened._reopening = False
        opened._lost = False
        opened._library = library
        opened._state = threading.Condition()
        opened._inside = 0
        opened._handle = handle.value
        if timeout is not None:
            try:
                opened.timeout = timeout
            except BaseException:
                opened.close()
                raise
        return opened

    def reopen(self, wait: Optional[float] = None) -> ReopenReport:
        """Finds this controller again after a loss, by its serial number, on whatever port it has now,
        for up to ``wait`` seconds (default ``reconnect_wait``); ``path`` becomes its new port. Its status is
        read before anything else is sent and nothing is resent. Raises ``DeviceLostError`` when it did not
        come back in time, ``BadArgumentError`` when its serial number was never read."""
        seconds = self.reconnect_wait if wait is None else wait
        milliseconds = max(0, min(round(float(seconds) * 1000.0), 0xFFFFFFFF))
        report = core.dcaxis_reopen_report()
        result, outcome = self._call("reopen", "dcaxis_reopen", milliseconds, ctypes.byref(report))
        if result != core.DONE:
            raise _error("reopen", outcome, self.path, self._timeout_now())
        length = self._library.dcaxis_reopen_text(ctypes.byref(report), None, 0)
        text = ctypes.create_string_buffer(length + 1)
        self._library.dcaxis_reopen_text(ctypes.byref(report), text, length + 1)
        found = ReopenReport(report, _text(text.value))
        self.path = found.path_now
        self.last_reopen = found
        return found

    def _failure(self, function: str, outcome: core.dcaxis_outcome, values: Any = None) -> DcaxisError:
        """The exception of a failed call; with ``reconnect``, a lost device is looked for again first."""
        error = _error(function, outcome, self.path, self._timeout_now(), values)
        lost = isinstance(error, DeviceLostError) or (self._lost and isinstance(error, PortError))
        if lost and self.reconnect and not self._reopening:
            self._reopening = True
            try:
                reopened = self.reopen()
                self._lost = False
                error.args = (f"{error.args[0]}; {reopened.text} (the call was not sent again)",)
                if isinstance(error, DeviceLostError):
                    error.reopened = reopened
            except DcaxisError as failed:
                self._lost = True
                error.args = (f"{error.args[0]}; not found again: {failed}",)
            finally:
                self._reopening = False
        return error

    # ---- time-out, stop and interrupt --------------------------------------------

    @property
    def timeout(self) -> float:
        """Seconds one exchange (request and whole reply) may take in all; from the next exchange on."""
        with self._entered("timeout") as handle:
            return float(self._library.dcaxis_timeout(handle)) / 1000.0

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        milliseconds = _milliseconds(seconds)
        with self._entered("timeout") as handle:
            self._library.dcaxis_set_timeout(handle, milliseconds)

    def stop_now(self) -> None:
        """Stops the motor as soon as the port allows; callable from any thread.

        A call of this controller that waits for the controller ends at once
        with ``CancelledError``, and "stop" is the next frame on the port,
        ahead of every waiting call. With no call in flight it writes "stop"
        itself and returns at once; the next call takes its echo off the line.
        """
        with self._entered("stop_now") as handle:
            self._library.dcaxis_stop_now(handle)

    def interrupt(self) -> None:
        """Ends the call of this controller that waits now (``CancelledError``) and sends nothing."""
        with self._entered("interrupt") as handle:
            self._library.dcaxis_interrupt(handle)

    # ---- the calls -------------------------------------------------------------

    def _call(self, function: str, name: str, *args: Any) -> Tuple[int, core.dcaxis_outcome]:
        """Runs a core call; its result, and the outcome's detail when it failed."""
        with self._entered(function) as handle:
            with _interrupts.call(handle):
                result = getattr(self._library, name)(handle, *args)
                # A Python call first: a signal's handler runs here, inside the blocks.
                result = int(result)
            outcome = core.dcaxis_outcome()
            if result != core.DONE:
                # The detail of the last call that ended on this controller: another
                # thread's may have ended since, whose detail is then not ours.
                if self._library.dcaxis_last_outcome(handle, ctypes.byref(outcome)) != result:
                    outcome = core.dcaxis_outcome(result=result)
            return result, outcome

    def _timeout_now(self) -> Optional[float]:
        handle = self._handle
        return float(self._library.dcaxis_timeout(handle)) / 1000.0 if handle is not None else None

    def _do(self, function: str, name: str, *args: Any) -> None:
        result, outcome = self._call(function, name, *args)
        if result != core.DONE:
            raise self._failure(function, outcome)

    def _command(self, function: str, action: int) -> None:
        self._do(function, "dcaxis_command", action)

    def _read_group(self, function: str, group: int) -> Any:
        table = records.group(group)
        values = (ctypes.c_int32 * table.count)()
        result, outcome = self._call(function, "dcaxis_read_group", group, values, table.count)
        if result == core.DONE:
            return table.record(list(values))
        # On a checksum mismatch the library leaves the unverified reading in the values.
        unverified = table.record(list(values)) if result == core.CHECKSUM_MISMATCH else None
        if unverified is not None and table.cls is None:
            unverified = next(iter(unverified.values())) if table.count == 1 else unverified
        raise self._failure(function, outcome, unverified)

    def _read_record(self, function: str, group: int) -> records.Record:
        return cast("records.Record", self._read_group(function, group))

    def _write_values(self, function: str, group: int, values: Sequence[int]) -> None:
        array = (ctypes.c_int32 * len(values))(*values)
        self._do(function, "dcaxis_write_group", group, array, len(values))

    def _write_group(self, function: str, group: int, args: Tuple[Any, ...], kwargs: Dict[str, Any],
                     raw: bool) -> None:
        table = records.group(group)
        assert table.cls is not None, f"group {group} has no record class"
        record = check_fields(coerce(table.cls, args, kwargs), raw)
        self._write_values(function, group, table.values(record))

    # ---- action commands: each returns once the controller has echoed it --------

    def stop(self) -> None:
        """Sends "stop" in its turn after the calls waiting before it (``stop_now`` goes ahead of them)."""
        self._command("command_stop", core.STOP)

    def zero(self) -> None:
        """Sends "zero"."""
        self._command("command_zero", core.ZERO)

    def home(self) -> None:
        """Sends "home"; returns at the echo, not when homing ends."""
        self._command("command_home", core.HOME)

    def left(self) -> None:
        """Sends "left"; the axis runs until stopped."""
        self._command("command_left", core.LEFT)

    def right(self) -> None:
        """Sends "rigt"; the axis runs until stopped."""
        self._command("command_right", core.RIGHT)

    def read_settings(self) -> None:
        """Sends "read": the controller takes its settings from its store."""
        self._command("command_read_settings", core.READ_SETTINGS)

    def save_settings(self) -> None:
        """Sends "save": the controller puts its settings into its store."""
        self._command("command_save_settings", core.SAVE_SETTINGS)

    def calibrate(self) -> None:
        """Sends "calb"."""
        self._command("command_calibrate", core.CALIBRATE)

    def move(self, position: int) -> None:
        """Sends "move" to an absolute position (32 bits); returns at once, not when the move ends."""
        self._do("command_move", "dcaxis_move", to_position(position, "position"))

    def move_by(self, offset: Union[int, float]) -> None:
        """Sends "movr", a move relative to the current position; returns at once.

        With a profile the offset is in its unit, rounded to whole counts, and
        a move that would end outside the limits raises ``ValueError`` before
        it is sent (the position is read first where there are limits).
        Without one it is a 32-bit number of counts."""
        profile = self.profile
        if not profile.from_file:
            self._do("command_movr", "dcaxis_movr", to_position(offset, "offset"))
            return
        start = self._counts_of(self.status(), POSITION) if profile.limits is not None else 0
        by, _ = profile.relative(start, offset)
        self._do("command_movr", "dcaxis_movr", by)

    # ---- the axis as its profile describes it ----------------------------------

    @property
    def profile(self) -> Profile:
        """The profile in force: the one given, else the one found when first asked
        (DCAXIS_PROFILE's, else the search folders' file with this controller's
        serial number, read once), else the defaults. ``ProfileError`` when it has faults."""
        if self._profile is None:
            self._profile = Profile.choose(None, self.serial_number)
        return self._profile

    def _counts_of(self, status: "Status", meaning: int) -> int:
        _, name = self.profile.field(meaning)
        return int(getattr(status, name))

    @property
    def position(self) -> Union[int, float]:
        """Where the axis is (one status read): in the profile's unit, or counts without a profile."""
        counts = self._counts_of(self.status(), POSITION)
        profile = self.profile
        return profile.units(counts) if profile.from_file else counts

    @property
    def moving(self) -> bool:
        """Whether the profile's moving field is set (one status read)."""
        return self._counts_of(self.status(), MOVING) != 0

    def move_to(self, position: Union[int, float]) -> None:
        """Starts a move to ``position`` in the profile's unit (counts without a profile),
        rounded to whole counts; returns at once. A target outside the limits raises
        ``ValueError`` and nothing is sent."""
        profile = self.profile
        self.move(profile.counts(position) if profile.from_file else to_position(position, "position"))

    def wait_until_arrived(self, position: Union[int, float], timeout: float = 60.0, poll: float = 0.02) -> None:
        """Reads the status until the axis has arrived at ``position`` (in the profile's unit):
        within its tolerance, standing, for its settle time. ``TimeoutError`` after ``timeout`` s."""
        profile = self.profile
        target = profile.counts(position) if profile.from_file else to_position(position, "position")
        arrival = profile.arrival()
        ends = time.monotonic() + timeout
        while True:
            status = self.status()
            now = time.monotonic()
            if arrival.reading(target, self._counts_of(status, POSITION), self._counts_of(status, MOVING), now):
                return
            if now > ends:
                raise TimeoutError(f"{self.path}: the axis did not arrive at {position} within {timeout} s")
            time.sleep(poll)

    # ---- status and identity ---------------------------------------------------

    def status(self) -> "Status":
        """The status record ("gets")."""
        return self._read_record("get_status", core.GROUP_STATUS)

    def device_information(self) -> DeviceInformation:
        """The three identity texts ("geti"); the manufacturer is "QOVR" for this make."""
        texts = [ctypes.create_string_buffer(size) for size in (5, 3, 9)]
        result, outcome = self._call("get_device_information", "dcaxis_device_information", *texts)
        information = DeviceInformation(*(text.value.decode("latin-1") for text in texts))
        if result != core.DONE:
            raise self._failure("get_device_information", outcome,
                                information if result == core.CHECKSUM_MISMATCH else None)
        return information

    def firmware_version(self) -> "FirmwareVersion":
        return self._read_record("get_firmware_version", core.GROUP_FIRMWARE_VERSION)

    def serial_number(self) -> int:
        """The serial number, all 32 bits as the controller sends them (a signed int)."""
        return int(self._read_group("get_serial_number", core.GROUP_SERIAL_NUMBER)["serial_number"])

    def set_serial_number(self, serial1: int, serial2: int) -> None:
        """Sends "sser" with two values of the controller's own (not what serial_number() reads)."""
        self._write_values("set_serial_number", core.GROUP_SERIAL_SETTING,
                           [to_int32(serial1, "serial1"), to_int32(serial2, "serial2")])

    # ---- settings: each setter takes the record, or its fields by position or name

    def calibration_coeffs(self) -> CalibrationCoeffs:
        return self._read_record("get_calibration_coeffs", core.GROUP_CALIBRATION)

    @overload
    def set_calibration_coeffs(self, settings: CalibrationCoeffs, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_calibration_coeffs(self, coeffs_a: Sequence[int], coeffs_b: Sequence[int], *,
                               raw: bool = ...) -> None: ...

    def set_calibration_coeffs(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_calibration_coeffs", core.GROUP_CALIBRATION, args, kwargs, raw)

    def pwm_freq(self) -> int:
        return int(self._read_group("get_pwm_freq", core.GROUP_PWM)["freq"])

    def set_pwm_freq(self, freq: int, raw: bool = False) -> None:
        value = fit(freq, "freq", records.group(core.GROUP_PWM).wire["freq"], raw)
        self._write_values("set_pwm_freq", core.GROUP_PWM, [value])

    def feedback_settings(self) -> FeedbackSettings:
        return self._read_record("get_feedback_settings", core.GROUP_FEEDBACK)

    @overload
    def set_feedback_settings(self, settings: FeedbackSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_feedback_settings(self, setting1: int, setting2: int, *, raw: bool = ...) -> None: ...

    def set_feedback_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_feedback_settings", core.GROUP_FEEDBACK, args, kwargs, raw)

    def move_settings(self) -> MoveSettings:
        return self._read_record("get_move_settings", core.GROUP_MOVE)

    @overload
    def set_move_settings(self, settings: MoveSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_move_settings(self, setting1: int, setting2: int, setting3: int, *, raw: bool = ...) -> None: ...

    def set_move_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        """``set_move_settings(MoveSettings(...))`` or ``set_move_settings(setting1, setting2, setting3)``.

        Every setter refuses a value its field cannot hold (``ValueError``, nothing sent); ``raw=True`` sends
        the low bits of any 32-bit value instead."""
        self._write_group("set_move_settings", core.GROUP_MOVE, args, kwargs, raw)

    def engine_settings(self) -> EngineSettings:
        return self._read_record("get_engine_settings", core.GROUP_ENGINE)

    @overload
    def set_engine_settings(self, settings: EngineSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_engine_settings(self, *values: int, raw: bool = ..., **fields: int) -> None: ...

    def set_engine_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_engine_settings", core.GROUP_ENGINE, args, kwargs, raw)

    def secure_settings(self) -> SecureSettings:
        return self._read_record("get_secure_settings", core.GROUP_SECURE)

    @overload
    def set_secure_settings(self, settings: SecureSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_secure_settings(self, setting1: int, setting2: int, setting3: int, *, raw: bool = ...) -> None: ...

    def set_secure_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_secure_settings", core.GROUP_SECURE, args, kwargs, raw)

    def edges_settings(self) -> EdgesSettings:
        return self._read_record("get_edges_settings", core.GROUP_EDGES)

    @overload
    def set_edges_settings(self, settings: EdgesSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_edges_settings(self, setting1: int, setting2: int, setting3: int, setting4: int, *,
                           raw: bool = ...) -> None: ...

    def set_edges_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_edges_settings", core.GROUP_EDGES, args, kwargs, raw)

    def pid_settings(self) -> PidSettings:
        return self._read_record("get_pid_settings", core.GROUP_PID)

    @overload
    def set_pid_settings(self, settings: PidSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_pid_settings(self, *values: int, raw: bool = ..., **fields: int) -> None: ...

    def set_pid_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_pid_settings", core.GROUP_PID, args, kwargs, raw)

    def sync_settings(self) -> SyncSettings:
        return self._read_record("get_sync_settings", core.GROUP_SYNC)

    @overload
    def set_sync_settings(self, settings: SyncSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_sync_settings(self, *values: int, raw: bool = ..., **fields: int) -> None: ...

    def set_sync_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_sync_settings", core.GROUP_SYNC, args, kwargs, raw)

    def home_settings(self) -> HomeSettings:
        return self._read_record("get_home_settings", core.GROUP_HOME)

    @overload
    def set_home_settings(self, settings: HomeSettings, /, *, raw: bool = ...) -> None: ...

    @overload
    def set_home_settings(self, setting1: int, setting2: int, setting3: int, setting4: int, *,
                          raw: bool = ...) -> None: ...

    def set_home_settings(self, *args: Any, raw: bool = False, **kwargs: Any) -> None:
        self._write_group("set_home_settings", core.GROUP_HOME, args, kwargs, raw)

    # ---- telemetry -------------------------------------------------------------

    def analog_data(self) -> "AnalogData":
        return self._read_record("get_analog_data", core.GROUP_ANALOG)

    def chart_data(self) -> "ChartData":
        return self._read_record("get_chart_data", core.GROUP_CHART)

    # ---- connection ------------------------------------------------------------

    def init(self) -> None:
        """Runs the initialisation handshake: "gets", and "init" while the controller is not ready."""
        self._do("init_device", "dcaxis_init")

    def deinit(self) -> None:
        """What ``init`` does (as ``deinit_device`` of the 50 functions)."""
        self._do("deinit_device", "dcaxis_init")

    # ---- service mode ----------------------------------------------------------

    def reset(self) -> None:
        """Sends the reset frame, taking the controller into its boot loader; awaits no answer."""
        self._do("command_reset", "dcaxis_reset")

    def update_firmware(self, image: Union[bytes, bytearray, memoryview, PathLike],
                        progress: Optional[Callable[[int, int], Any]] = None) -> None:
        """Writes a firmware image (TI-TXT text) through the boot loader.

        ``image`` is the image itself (bytes) or the path of its file. A
        damaged image raises ``DamagedImageError`` with the line and why,
        nothing sent. ``progress(sent, total)`` is called as the image goes;
        a true return before the reset (its first call, with sent 0) cancels
        (``CancelledError``); from the reset on the update runs to its end.
        """
        if isinstance(image, (bytes, bytearray, memoryview)):
            data = bytes(image)
        else:
            with open(os.fspath(image), "rb") as file:
                data = file.read()
        if len(data) >= 1 << 31:
            raise ValueError("a firmware image is smaller than 2 GiB")
        failures: List[BaseException] = []

        def report(_: Any, sent: int, total: int) -> int:
            if progress is None or failures:
                return 1 if failures else 0
            try:
                return 1 if progress(sent, total) else 0
            except BaseException as failure:  # raised again below, not lost in the library's thread
                failures.append(failure)
                return 1

        callback = core.dcaxis_progress_fn(report) if progress is not None else core.dcaxis_progress_fn()
        result, outcome = self._call("command_update_firmware", "dcaxis_update_firmware", data, len(data), callback,
                                     None)
        if failures:
            raise failures[0]
        if result != core.DONE:
            raise _error("command_update_firmware", outcome, self.path, self._timeout_now())

    def write_key(self, key: int) -> None:
        """Resets the controller and writes a 32-bit key (0 to 2**32-1) to its boot loader."""
        if not 0 <= key < 1 << 32:
            raise ValueError(f"key={key} is not a 32-bit unsigned value")
        self._do("write_key", "dcaxis_write_key", key)

    def has_firmware(self) -> bool:
        """Whether the controller holds a firmware, in whichever protocol it is speaking."""
        present = ctypes.c_int32(0)
        self._do("has_firmware", "dcaxis_has_firmware", ctypes.byref(present))
        return bool(present.value)
