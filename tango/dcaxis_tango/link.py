"""Every call the server makes to a controller, in one small class.

The device class talks only to ``ControllerLink``; nothing else in the server
imports ``dcaxis.Controller``.

Each controller is a ``dcaxis.Controller`` of its own on the library's core:
the devices of a server run side by side (calls on different controllers do
not wait for each other), a Stop cuts into the exchange in flight (a poll's
included) through ``stop_now``, and every exchange has a short time-out, so
that a silent controller shows as FAULT within about a second.
"""
from __future__ import annotations

import threading
from typing import List, Optional, Sequence

import dcaxis
from dcaxis import AnalogData, CalibrationCoeffs, ChartData, MoveSettings, Status


# The time one exchange may take, the poll's included: a controller answers
# within milliseconds, so this much silence means it does not answer.
EXCHANGE_TIMEOUT_S = 0.5


class LinkError(Exception):
    """A call that did not reach the controller or got no sound answer; the text says which and where."""

    def __init__(self, message: str, lost: bool = False) -> None:
        super().__init__(message)
        self.lost = lost  # the port itself is gone (or was never there): reopen before the next call


# The settings groups by the name the settings file gives them, with the
# package's getter and setter of each.
GROUP_CALLS = {
    "calibration": ("calibration_coeffs", "set_calibration_coeffs"),
    "pwm": ("pwm_freq", "set_pwm_freq"),
    "feedback": ("feedback_settings", "set_feedback_settings"),
    "move": ("move_settings", "set_move_settings"),
    "engine": ("engine_settings", "set_engine_settings"),
    "secure": ("secure_settings", "set_secure_settings"),
    "edges": ("edges_settings", "set_edges_settings"),
    "pid": ("pid_settings", "set_pid_settings"),
    "sync": ("sync_settings", "set_sync_settings"),
    "home": ("home_settings", "set_home_settings"),
}


def _flat(record: object) -> List[int]:
    """A record's values in payload order; the calibration blocks one after the other."""
    if isinstance(record, int):
        return [record]
    if isinstance(record, CalibrationCoeffs):
        return list(record.coeffs_a) + list(record.coeffs_b)
    return list(vars(record).values())


class ControllerLink:
    """One controller, opened by its port path or found by its serial number.

    Every method raises ``LinkError`` when the controller cannot be reached or
    answers wrongly; a link whose port has gone reopens on the next call.
    """

    def __init__(self, port: str = "", serial_number: Optional[int] = None) -> None:
        self.port = port
        self.serial_number = serial_number
        self._controller: Optional[dcaxis.Controller] = None
        self._found = ""  # the port the serial number was found at
        self._opening = threading.Lock()
        # The controller's port went: the object is kept, to be found again by its serial number
        # (read at open) on whatever port it has now.
        self._lost = False

    # ---- lifetime ------------------------------------------------------------

    def open(self) -> None:
        """Opens the port and brings the controller to a ready state (a no-op when open)."""
        with self._opening:
            if self._controller is not None:
                if self._lost:
                    self._find_again(self._controller)
                return
            # Found again on every open: a controller plugged back in may come up on another port.
            path = self.port or self._find()
            try:
                # The device converts units itself, with the profile its property names.
                controller = dcaxis.Controller(path, timeout=EXCHANGE_TIMEOUT_S, profile=dcaxis.Profile.defaults())
            except dcaxis.DcaxisError as error:
                raise LinkError(f"cannot open the controller at {path}: {error}", lost=True) from None
            try:
                controller.serial_number()  # whom dcaxis_reopen looks for after a loss
            except dcaxis.DcaxisError:
                pass  # then a loss closes it, and the next open starts again from Port or SerialNumber
            self._controller = controller
            self._found = path

    def _find_again(self, controller: "dcaxis.Controller") -> None:
        """One look for the lost controller, by its serial number, on every port; its new path once found."""
        try:
            controller.reopen(wait=0)
        except dcaxis.BadArgumentError:
            # Its number was never read: opened again from the start instead.
            self._controller, self._lost = None, False
            controller.close()
            raise LinkError(f"the controller at {self.path} is lost", lost=True) from None
        except dcaxis.DcaxisError as error:
            raise LinkError(f"the controller at {controller.path} is lost and not back yet: {error}",
                            lost=True) from None
        self._lost = False
        self._found = controller.path

    def close(self) -> None:
        with self._opening:
            controller, self._controller = self._controller, None
            self._lost = False
        if controller is not None:
            try:
                controller.close()
            except dcaxis.DcaxisError:
                pass  # the port is gone already; it is closed all the same

    @property
    def is_open(self) -> bool:
        return self._controller is not None

    @property
    def path(self) -> str:
        controller = self._controller
        return controller.path if controller is not None else (self.port or self._found)

    def _find(self) -> str:
        if self.serial_number is None:
            raise LinkError("neither Port nor SerialNumber is set", lost=True)
        for path in dcaxis.list_devices(probe=True):
            try:
                with dcaxis.Controller(path, timeout=EXCHANGE_TIMEOUT_S) as candidate:
                    if candidate.serial_number() == self.serial_number:
                        return path
            except dcaxis.DcaxisError:
                continue  # another program's port, or a controller that does not answer now
        raise LinkError(f"no controller with serial number {self.serial_number} answers", lost=True)

    def _opened(self) -> "dcaxis.Controller":
        if self._controller is None or self._lost:
            self.open()
        controller = self._controller
        if controller is None:
            raise LinkError(f"the controller at {self.path} is closed", lost=True)
        return controller

    def _call(self, method: str, *args: object, again_after_stop: bool = False) -> object:
        """One call; a read cut short by a Stop (``again_after_stop``) is made again, a command is not."""
        controller = self._opened()
        try:
            try:
                return getattr(controller, method)(*args)
            except dcaxis.CancelledError:
                if not again_after_stop:
                    raise
                return getattr(controller, method)(*args)
        except dcaxis.CancelledError as error:
            raise LinkError(f"{method} on {self.path} was cut short by a stop: {error}") from None
        except dcaxis.DeviceLostError as error:
            # Kept, and looked for again at the next call: it may come back on another port.
            self._lost = True
            raise LinkError(f"the controller at {self.path} is lost: {error}", lost=True) from None
        except dcaxis.ControllerClosedError as error:
            raise LinkError(str(error), lost=True) from None
        except dcaxis.DcaxisError as error:
            raise LinkError(str(error)) from None

    def _read(self, method: str) -> object:
        return self._call(method, again_after_stop=True)

    # ---- reading ---------------------------------------------------------------

    def status(self) -> Status:
        return self._read("status")  # type: ignore[return-value]

    def analog_data(self) -> AnalogData:
        return self._read("analog_data")  # type: ignore[return-value]

    def chart_data(self) -> ChartData:
        return self._read("chart_data")  # type: ignore[return-value]

    def identity(self) -> tuple:
        """The serial number and the firmware version as "major.minor.release"."""
        return self._read("serial_number"), str(self._read("firmware_version"))

    # ---- motion ----------------------------------------------------------------

    def stop(self) -> None:
        """Halts the axis: "stop" is the next frame on the line, cutting into the exchange in
        flight (a poll's, which is then made again) and ahead of every call waiting; then "stop"
        once more in its turn, whose echo is what confirms it. Raises ``LinkError`` when no echo
        came: the axis may still be moving."""
        controller = self._opened()
        try:
            controller.stop_now()
        except dcaxis.ControllerClosedError as error:
            raise LinkError(str(error), lost=True) from None
        # stop_now says nothing of its own exchange, so a silent controller would
        # look stopped; a second stop is harmless and its echo is a confirmation.
        try:
            self._call("stop")
        except LinkError as error:
            raise LinkError(f"stop was sent to {self.path}, but nothing confirmed it, so the axis may still "
                            f"be moving: {error}", error.lost) from None

    def move(self, position: int) -> None:
        self._call("move", position)

    def move_by(self, offset: int) -> None:
        self._call("move_by", offset)

    def command(self, name: str) -> None:
        """One of the simple commands: home, zero, left, right, calibrate, save_settings, read_settings."""
        if name not in ("home", "zero", "left", "right", "calibrate", "save_settings", "read_settings"):
            raise ValueError(f"{name} is not a simple command")
        self._call(name)

    # ---- settings --------------------------------------------------------------

    def move_settings(self) -> MoveSettings:
        return self._read("move_settings")  # type: ignore[return-value]

    def set_move_settings(self, settings: MoveSettings) -> None:
        self._call("set_move_settings", settings)

    def read_group(self, group: str) -> List[int]:
        """A settings group's values in payload order (the calibration: coeffs_a then coeffs_b)."""
        return _flat(self._read(GROUP_CALLS[group][0]))

    def write_group(self, group: str, values: Sequence[int]) -> None:
        if group == "calibration":
            self._call("set_calibration_coeffs", CalibrationCoeffs(tuple(values[:6]), tuple(values[6:])))
        else:
            self._call(GROUP_CALLS[group][1], *values)
