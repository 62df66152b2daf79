"""Python bindings of dcaxis, the host-side library for the single-axis DC-motor controller.

    import dcaxis

    for path in dcaxis.list_devices(probe=True):
        with dcaxis.Controller(path) as controller:
            print(path, controller.device_information(), controller.status())

``dcaxis.Controller`` is the object to use; ``dcaxis.native`` declares the 50
C functions and records for those who need the library's own calls. Every
failure raises a ``dcaxis.DcaxisError`` carrying the C function and its result
code. The library itself still writes its diagnostic lines to the process's
standard error (file descriptor 2): one line for each failed call of the host
(an open, a read, a write) and for each damaged boot loader reply.

The shared library is looked for where ``DCAXIS_LIBRARY`` says, next to the
package, then in the build tree (see ``dcaxis.library_path()``).
"""
from .controller import Controller, library_path, list_devices, probe, reset_locks
from .errors import (BadDataError, ChecksumError, ControllerClosedError, DcaxisError, DeviceLostError,
                     ExchangeError, LibraryNotFoundError, NotThisMakeError, OpenError)
from .records import (AnalogData, CalibrationCoeffs, ChartData, DeviceInformation, EdgesSettings, EngineSettings,
                      FeedbackSettings, FirmwareVersion, HomeSettings, MoveSettings, PidSettings, SecureSettings,
                      Status, SyncSettings)

try:
    from ._version import version as __version__  # type: ignore[import]  # written when the package is built
except ImportError:  # used from the source tree
    __version__ = "0+source"

__all__ = [
    "Controller", "library_path", "list_devices", "probe", "reset_locks",
    "DcaxisError", "LibraryNotFoundError", "ControllerClosedError", "OpenError", "NotThisMakeError",
    "ExchangeError", "BadDataError", "ChecksumError", "DeviceLostError",
    "Status", "DeviceInformation", "FirmwareVersion", "CalibrationCoeffs", "FeedbackSettings", "MoveSettings",
    "EngineSettings", "SecureSettings", "EdgesSettings", "PidSettings", "SyncSettings", "HomeSettings",
    "AnalogData", "ChartData",
]
