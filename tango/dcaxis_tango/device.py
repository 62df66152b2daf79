"""The TANGO device class `DcaxisMotor`: one device per controller.

Each device polls its controller in a thread of its own at `PollPeriod` and
pushes change and archive events on Position and State from there, so that
clients subscribe instead of polling. TANGO filters the Position events by the
attribute's absolute and relative change thresholds (`abs_change`,
`rel_change`, `archive_abs_change`, ... in the database), as for any attribute.

A `Profile` property names a profile file (the one the tool and the Python
package read, through the same library): Position is then in its unit, with
its limits as the attribute's min and max and a format of as many decimals as
one count needs, and its fields are the position, speed, moving and move
settings. Without one, the field properties say which status field is what
and Position is in counts.
"""
from __future__ import annotations

import threading
import time
from typing import Callable, Dict, Optional, Tuple

import tango
from tango import AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property

import dcaxis

from dcaxis import Profile, ProfileError
from dcaxis import profile as meanings

from .link import ControllerLink, LinkError
from .settings_document import DocumentError, apply_snapshot, document_text, parse_document, read_snapshot

STATUS_FIELDS = ("state", "status1", "status2", "status3", "status4", "status5", "status6", "status7")
ANALOG_FIELDS = tuple(f"value{i}" for i in range(1, 21))
CHART_FIELDS = tuple(f"value{i}" for i in range(1, 8))
MOVE_FIELDS = {"Velocity": "setting1", "Acceleration": "setting2", "Deceleration": "setting3"}

# A record read for a client serves the other attributes of the same request:
# a form that reads twenty telemetry values costs one exchange, not twenty.
_RECORD_REUSE_S = 0.010


def _fail(reason: str, description: str, origin: str) -> None:
    tango.Except.throw_exception(reason, description, origin)


class DcaxisMotor(Device):
    """A single-axis DC-motor controller on a serial port."""

    Port = device_property(dtype=str, default_value="",
                           doc="The controller's port (/dev/ttyACM0, /dev/dcaxis-SERIAL); empty: SerialNumber")
    SerialNumber = device_property(dtype=int, default_value=0,
                                   doc="Found by discovery with probing when Port is empty")
    PositionField = device_property(dtype=str, default_value="status3", doc="The status field that is the position")
    SpeedField = device_property(dtype=str, default_value="status4", doc="The status field that is the speed")
    MovingField = device_property(dtype=str, default_value="status1",
                                  doc="The status field that is non-zero while the axis moves")
    Profile = device_property(dtype=str, default_value="",
                              doc="A profile file (TOML) that describes the axis: Position in its unit, its limits "
                                  "and fields; empty: the field properties, Position in counts")
    PollPeriod = device_property(dtype=int, default_value=50, doc="Milliseconds between two status reads")
    FaultRetryPeriod = device_property(dtype=int, default_value=1000,
                                       doc="Milliseconds between two attempts on a controller that failed")

    Position = attribute(dtype=tango.DevDouble, access=AttrWriteType.READ_WRITE, unit="steps", format="%.0f",
                         abs_change="1", archive_abs_change="1",
                         doc="Read: where the axis is (in the profile's unit, else counts). Written: starts a move "
                             "there and returns at once; outside the profile's limits it is refused")
    Speed = attribute(dtype=tango.DevLong, unit="10 steps/s", doc="The speed field of the status")
    Velocity = attribute(dtype=tango.DevLong, access=AttrWriteType.READ_WRITE, unit="10 steps/s",
                         doc="Move settings setting1: the speed of a move")
    Acceleration = attribute(dtype=tango.DevLong, access=AttrWriteType.READ_WRITE, unit="100 steps/s2",
                             doc="Move settings setting2 (0: at once)")
    Deceleration = attribute(dtype=tango.DevLong, access=AttrWriteType.READ_WRITE, unit="100 steps/s2",
                             doc="Move settings setting3 (0: at once)")

    # ---- lifetime ---------------------------------------------------------------

    def init_device(self) -> None:
        super().init_device()
        for field, letters in (("PositionField", "position"), ("SpeedField", "speed"), ("MovingField", "moving")):
            if getattr(self, field) not in STATUS_FIELDS:
                raise ValueError(f"{field} {getattr(self, field)!r} is none of {', '.join(STATUS_FIELDS)}")
        self._use_profile()
        self._link = ControllerLink(self.Port, self.SerialNumber or None)
        self._guard = threading.Lock()  # the fields below, shared by the poll thread and the clients' threads
        self._state = DevState.INIT
        self._status_text = "opening the controller"
        self._latest: Optional[dcaxis.Status] = None
        self._records: Dict[str, Tuple[float, object]] = {}
        self._commanded = 0  # counts motion commands, so a status read begun before one cannot undo its MOVING
        for name, event in (("Position", True), ("State", False)):
            # Position: TANGO compares each pushed value against the thresholds;
            # State: pushed only when it changes.
            self.set_change_event(name, True, event)
            self.set_archive_event(name, True, event)
        self._stopping = threading.Event()
        self._poller = threading.Thread(target=self._poll, name=f"poll {self.get_name()}", daemon=True)
        self._poller.start()

    def _use_profile(self) -> None:
        """The fields and the unit: the Profile's, or the field properties' in counts."""
        if self.Profile:
            try:
                self._profile = Profile.read(self.Profile)
            except ProfileError as error:
                raise ValueError(f"Profile {self.Profile}: {error}") from None
            self._position_field = self._profile.field(meanings.POSITION)[1]
            self._speed_field = self._profile.field(meanings.SPEED)[1]
            self._moving_field = self._profile.field(meanings.MOVING)[1]
            self._move_fields = {name: self._profile.field(meaning) for name, meaning in (
                ("Velocity", meanings.VELOCITY), ("Acceleration", meanings.ACCELERATION),
                ("Deceleration", meanings.DECELERATION))}
        else:
            self._profile = Profile.defaults()
            self._position_field, self._speed_field = self.PositionField, self.SpeedField
            self._moving_field = self.MovingField
            self._move_fields = {name: (dcaxis.core.GROUP_MOVE, field) for name, field in MOVE_FIELDS.items()}
        if not self._profile.from_file:
            return
        position = self.get_device_attr().get_w_attr_by_name("Position")
        config = position.get_properties()
        config.unit = self._profile.unit
        config.format = f"%.{self._profile.decimals}f"
        # One count is the least change an event can report.
        config.abs_change = config.archive_abs_change = repr(1 / abs(self._profile.counts_per_unit))
        limits = self._profile.limits
        if limits:
            config.min_value, config.max_value = repr(limits[0]), repr(limits[1])
        position.set_properties(config)

    def delete_device(self) -> None:
        stopping, poller = getattr(self, "_stopping", None), getattr(self, "_poller", None)
        if stopping is not None and poller is not None:
            stopping.set()
            poller.join()
        if hasattr(self, "_link"):
            self._link.close()

    def initialize_dynamic_attributes(self) -> None:
        for field in STATUS_FIELDS:
            name = "ControllerState" if field == "state" else field
            self.add_attribute(tango.Attr(name, tango.DevLong, AttrWriteType.READ), self._read_status_field)
        for prefix, fields in (("analog_", ANALOG_FIELDS), ("chart_", CHART_FIELDS)):
            for field in fields:
                self.add_attribute(tango.Attr(prefix + field, tango.DevLong, AttrWriteType.READ),
                                   self._read_telemetry)

    # ---- the poll loop ----------------------------------------------------------

    def _poll(self) -> None:
        period = max(self.PollPeriod, 1) / 1000.0
        retry = max(self.FaultRetryPeriod, 1) / 1000.0
        deadline = time.monotonic()
        while not self._stopping.is_set():
            with self._guard:
                commanded = self._commanded
            try:
                status = self._link.status()
            except LinkError as error:
                self._show(DevState.FAULT, str(error))
                self._stopping.wait(retry)
                deadline = time.monotonic()
                continue
            self._show_status(status, commanded)
            deadline += period
            now = time.monotonic()
            if deadline < now:
                deadline = now  # a late read moves the beat rather than bunching the next ones
            self._stopping.wait(deadline - now)

    def _units(self, status: dcaxis.Status) -> float:
        return self._profile.units(getattr(status, self._position_field))

    def _show_status(self, status: dcaxis.Status, commanded: int) -> None:
        moving = getattr(status, self._moving_field) != 0
        with self._guard:
            self._latest = status
            self._records["status"] = (time.monotonic(), status)
            keep_moving = self._commanded != commanded and self._state == DevState.MOVING
        state = DevState.MOVING if moving or keep_moving else DevState.ON
        unit = f" {self._profile.unit}" if self._profile.unit else ""
        position = self._units(status)
        self._show(state, f"The axis is {'moving' if state == DevState.MOVING else 'standing'} at "
                          f"{position:.{self._profile.decimals}f}{unit} ({self._link.path})")
        self.push_change_event("Position", position)
        self.push_archive_event("Position", position)

    def _show(self, state: DevState, text: str) -> None:
        with self._guard:
            changed = state != self._state
            self._state, self._status_text = state, text
        if changed:
            # TANGO takes the value of a State event from the device's own state.
            self.set_state(state)
            self.push_change_event("State")
            self.push_archive_event("State")

    def dev_state(self) -> DevState:
        with self._guard:
            return self._state

    def dev_status(self) -> str:
        with self._guard:
            return self._status_text

    # ---- reading and writing for clients ----------------------------------------

    def _record(self, kind: str, read: Callable[[], object]) -> object:
        with self._guard:
            at, record = self._records.get(kind, (0.0, None))
        if record is not None and time.monotonic() - at < _RECORD_REUSE_S:
            return record
        record = self._call(read)
        with self._guard:
            self._records[kind] = (time.monotonic(), record)
        return record

    def _call(self, action: Callable[[], object], origin: str = "DcaxisMotor") -> object:
        try:
            return action()
        except LinkError as error:
            _fail("DCAXIS_CONTROLLER", str(error), origin)
        except ValueError as error:
            _fail("DCAXIS_ARGUMENT", str(error), origin)
        raise AssertionError("unreachable")

    def _act(self, action: Callable[[], object], origin: str) -> object:
        """A command or a write: what was read before it no longer serves a read after it."""
        try:
            return self._call(action, origin)
        finally:
            with self._guard:
                self._records.clear()

    def _status(self) -> dcaxis.Status:
        return self._record("status", self._link.status)  # type: ignore[return-value]

    def read_Position(self) -> float:
        # Always read now: the attribute clients watch while a move runs. It
        # leaves its record for the status fields read in the same request.
        status = self._call(self._link.status)
        with self._guard:
            self._records["status"] = (time.monotonic(), status)
        return self._units(status)  # type: ignore[arg-type]

    def write_Position(self, position: float) -> None:
        # Refused beyond the limits before anything is sent (ValueError: DCAXIS_ARGUMENT).
        self._moving(lambda: self._link.move(self._profile.counts(position)), "write Position")

    def read_Speed(self) -> int:
        return getattr(self._status(), self._speed_field)

    def _read_status_field(self, attr: tango.Attribute) -> None:
        name = attr.get_name()
        attr.set_value(getattr(self._status(), "state" if name == "ControllerState" else name))

    def _read_telemetry(self, attr: tango.Attribute) -> None:
        prefix, field = attr.get_name().split("_", 1)
        read = self._link.analog_data if prefix == "analog" else self._link.chart_data
        attr.set_value(getattr(self._record(prefix, read), field))

    def _move_field(self, name: str) -> Tuple[str, int]:
        """The settings group (by its name) and the place in it of Velocity, Acceleration or Deceleration."""
        group, field = self._move_fields[name]
        names = [entry[0] for entry in dcaxis.core.fields(group)]
        return dcaxis.core.group_info(group).name.decode(), names.index(field)

    def _read_move_field(self, name: str) -> int:
        group, index = self._move_field(name)
        return self._call(lambda: self._link.read_group(group))[index]  # type: ignore[index]

    def _write_move_field(self, name: str, value: int) -> None:
        def write() -> None:
            group, index = self._move_field(name)
            values = self._link.read_group(group)
            values[index] = value
            self._link.write_group(group, values)
            held = self._link.read_group(group)[index]
            if held != value:
                field = self._move_fields[name][1]
                raise LinkError(f"{group} {field}: asked {value}, the controller holds {held}")
        self._act(write, f"write {name}")

    def read_Velocity(self) -> int:
        return self._read_move_field("Velocity")

    def write_Velocity(self, value: int) -> None:
        self._write_move_field("Velocity", value)

    def read_Acceleration(self) -> int:
        return self._read_move_field("Acceleration")

    def write_Acceleration(self, value: int) -> None:
        self._write_move_field("Acceleration", value)

    def read_Deceleration(self) -> int:
        return self._read_move_field("Deceleration")

    def write_Deceleration(self, value: int) -> None:
        self._write_move_field("Deceleration", value)

    # ---- commands ---------------------------------------------------------------

    def _moving(self, action: Callable[[], None], origin: str) -> None:
        """Runs a command that starts motion and shows MOVING at once, before the next poll confirms it."""
        self._act(action, origin)
        with self._guard:
            self._commanded += 1
        self._show(DevState.MOVING, f"The axis was commanded to move ({self._link.path})")

    @command(doc_in="Halts the axis at once")
    def Stop(self) -> None:
        self._act(self._link.stop, "Stop")

    @command(dtype_in=tango.DevDouble,
             doc_in="A move by this much (in the profile's unit, else counts) from where the axis is; returns at "
                    "once; one that would end outside the profile's limits is refused")
    def MoveRelative(self, offset: float) -> None:
        def move() -> None:
            start = getattr(self._link.status(), self._position_field) if self._profile.limits else 0
            by, _ = self._profile.relative(start, offset)
            self._link.move_by(by)
        self._moving(move, "MoveRelative")

    @command(doc_in="Runs to the home position; returns at once")
    def Home(self) -> None:
        self._moving(lambda: self._link.command("home"), "Home")

    @command(doc_in="Runs left until Stop")
    def Left(self) -> None:
        self._moving(lambda: self._link.command("left"), "Left")

    @command(doc_in="Runs right until Stop")
    def Right(self) -> None:
        self._moving(lambda: self._link.command("right"), "Right")

    @command(doc_in="Makes the current position 0")
    def Zero(self) -> None:
        self._act(lambda: self._link.command("zero"), "Zero")

    @command
    def Calibrate(self) -> None:
        self._act(lambda: self._link.command("calibrate"), "Calibrate")

    @command(doc_in="The controller puts its settings into its own store")
    def StoreSettings(self) -> None:
        self._act(lambda: self._link.command("save_settings"), "StoreSettings")

    @command(doc_in="The controller takes its settings from its own store")
    def RestoreSettings(self) -> None:
        self._act(lambda: self._link.command("read_settings"), "RestoreSettings")

    @command(dtype_out=str, doc_out="Every settings group as the JSON document of `dcaxis settings save`")
    def ReadSettings(self) -> str:
        return self._call(lambda: document_text(read_snapshot(self._link)), "ReadSettings")  # type: ignore

    @command(dtype_in=str, dtype_out=str,
             doc_in="A JSON document of `dcaxis settings save` (all or some groups)",
             doc_out="One line per group: applied, or the fields the controller holds otherwise")
    def ApplySettings(self, text: str) -> str:
        try:
            snapshot = parse_document(text)
        except DocumentError as error:
            _fail("DCAXIS_DOCUMENT", f"{error}; nothing was sent", "ApplySettings")
        lines, every_ok = self._act(lambda: apply_snapshot(self._link, snapshot), "ApplySettings")  # type: ignore
        if not every_ok:
            _fail("DCAXIS_SETTINGS", "\n".join(lines), "ApplySettings")
        return "\n".join(lines)
