"""One exception hierarchy for every failure the library reports.

Each carries the C function that failed (``function``) and its result code
(``result``); where the host failed, the library's own words went to standard
error.
"""
from __future__ import annotations

import os
from typing import Any, Optional


class DcaxisError(Exception):
    """Base of every dcaxis failure."""

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 path: Optional[str] = None) -> None:
        super().__init__(message)
        self.function = function
        self.result = result
        self.path = path


class LibraryNotFoundError(DcaxisError, OSError):
    """The shared library could not be found or loaded."""


class ControllerClosedError(DcaxisError, ValueError):
    """A call on a controller that has been closed; nothing was sent."""


class OpenError(DcaxisError, OSError):
    """The port could not be opened, or the controller did not reach a ready state.

    ``errno`` (and ``strerror``) is the host's reason as the library's failed
    call left it (``errno.EISDIR``, ``errno.ENOTTY`` for a file that is no
    terminal, ``errno.EBUSY`` for a port another program holds), or None when
    the port opened and the controller did not become ready.
    """

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 path: Optional[str] = None, errno: Optional[int] = None) -> None:
        super().__init__(message, function, result, path)
        self.errno = errno
        self.strerror = os.strerror(errno) if errno else None

    def __str__(self) -> str:
        return str(self.args[0])  # the message, which names the reason, not OSError's "[Errno N] ..."


class NotThisMakeError(DcaxisError):
    """The port answers, but not as a controller of this make (another manufacturer text)."""

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 path: Optional[str] = None, manufacturer: Optional[str] = None) -> None:
        super().__init__(message, function, result, path)
        self.manufacturer = manufacturer


class ExchangeError(DcaxisError):
    """-1: no answer within the port's time-outs, a wrong echo, or another failed exchange."""


class BadDataError(DcaxisError):
    """-3: a check of the data failed (a damaged firmware image, a wrong acknowledgement)."""


class ChecksumError(BadDataError):
    """-3 from a read: the reply's checksum did not match.

    The library had already converted the reply, so ``values`` holds what the
    controller sent, unverified, as the record the read would have returned.
    """

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 path: Optional[str] = None, values: Any = None) -> None:
        super().__init__(message, function, result, path)
        self.values = values


class DeviceLostError(DcaxisError):
    """-4, or -1 when the port's path has gone: the device went away."""
