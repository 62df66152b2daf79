"""Python bindings of dcaxis, the host-side library for the single-axis DC-motor controller.

    import dcaxis

    for path in dcaxis.list_devices(probe=True):
        with dcaxis.Controller(path) as controller:
            print(path, controller.device_information(), controller.status())

``dcaxis.Controller`` is the object to use (``dcaxis.aio.Controller`` for
asyncio programs); it stands on the library's core (libdcaxis-core), declared
in ``dcaxis.core``. ``dcaxis.native`` declares the 50 C functions and records
for those who need them. Every failure raises a ``dcaxis.DcaxisError`` of the
outcome's class (``NoReplyError``, ``ChecksumError``, ``DeviceLostError``...).
The library writes nothing on standard error.

The record classes (``Status``, ``MoveSettings``, ...) are made from the
library's own record tables when first used. The core library is looked for
where ``DCAXIS_CORE_LIBRARY`` (or beside where ``DCAXIS_LIBRARY``) says, next
to the package, then in the build tree (see ``dcaxis.library_path()``).
"""
from typing import Any

from . import records as _records
from .controller import (Controller, ReopenReport, library_path, list_devices, probe, reset_locks, set_log,
                         set_port_search_path)
from .errors import (BadArgumentError, BadDataError, CancelledError, ChecksumError, ControllerClosedError, DamagedImageError,
                     DcaxisError, DeviceLostError, ExchangeError, LibraryNotFoundError, NoReplyError,
                     NotThisMakeError, OpenError, PortError, ShortReplyError, WrongEchoError)
from .profile import Profile, ProfileError
from .records import DeviceInformation

try:
    from ._version import version as __version__  # type: ignore[import-not-found]  # written when the package is built
except ImportError:  # used from the source tree
    __version__ = "0+source"

__all__ = [
    "Controller", "Profile", "ProfileError", "ReopenReport", "library_path", "list_devices", "probe", "reset_locks",
    "set_log", "set_port_search_path",
    "DcaxisError", "LibraryNotFoundError", "ControllerClosedError", "OpenError", "NotThisMakeError",
    "ExchangeError", "BadDataError", "ChecksumError", "DeviceLostError", "NoReplyError", "ShortReplyError",
    "WrongEchoError", "PortError", "CancelledError", "DamagedImageError", "BadArgumentError",
    "Status", "DeviceInformation", "FirmwareVersion", "CalibrationCoeffs", "FeedbackSettings", "MoveSettings",
    "EngineSettings", "SecureSettings", "EdgesSettings", "PidSettings", "SyncSettings", "HomeSettings",
    "AnalogData", "ChartData",
]


def __getattr__(name: str) -> Any:
    # The record classes, made from the library's tables on first use.
    if name in _records.RECORD_CLASSES:
        return _records.record_class(name)
    raise AttributeError(f"module 'dcaxis' has no attribute {name!r}")
