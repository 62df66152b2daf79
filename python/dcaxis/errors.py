"""One exception hierarchy for every failure the library reports.

Each failure of a call is raised as the class of the core's outcome
(``NoReplyError``, ``ShortReplyError``, ``WrongEchoError``, ``ChecksumError``,
``PortError``, ``DeviceLostError``, ``DamagedImageError``, ``CancelledError``,
...), whose bases are the broader classes of earlier releases
(``ExchangeError``, ``BadDataError``), so that their ``except`` clauses still
catch. Each carries what the outcome says (``outcome``, ``detail``), the name
of the call as the 50 C functions name it (``function``) and that function's
result code for the same failure (``result``: -1, -3 or -4).
"""
from __future__ import annotations

import os
from typing import Any, Optional


class DcaxisError(Exception):
    """Base of every dcaxis failure.

    ``outcome`` is the core's result (``dcaxis.core.NO_REPLY``, ...) or None
    where none applies; ``detail`` its ``dcaxis.core.dcaxis_outcome`` record
    (received and expected bytes, the system's code and text, ...) or None.
    """

    outcome: Optional[int] = None
    detail: Any = None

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
    """-1: no answer within the time-out, a wrong echo, or another failed exchange."""


class NoReplyError(ExchangeError):
    """Nothing came from the controller within the time-out."""


class ShortReplyError(ExchangeError):
    """Part of the reply came, then nothing within the time-out: ``received`` of ``expected`` bytes."""

    @property
    def received(self) -> int:
        return int(self.detail.received) if self.detail is not None else 0

    @property
    def expected(self) -> int:
        return int(self.detail.expected) if self.detail is not None else 0


class WrongEchoError(ExchangeError):
    """A whole reply came, but not the one asked for; ``came`` holds its first bytes."""

    @property
    def came(self) -> bytes:
        return bytes(self.detail.came[:self.detail.came_length]) if self.detail is not None else b""


class PortError(ExchangeError, OSError):
    """The system refused a read, a write or a setting of the port; ``errno`` and ``strerror`` say why."""

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 path: Optional[str] = None, errno: Optional[int] = None) -> None:
        super().__init__(message, function, result, path)
        self.errno = errno
        self.strerror = os.strerror(errno) if errno else None

    def __str__(self) -> str:
        return str(self.args[0])


class CancelledError(ExchangeError):
    """``stop_now()`` or ``interrupt()`` (or Ctrl-C) ended the call before its answer came."""


class BadDataError(DcaxisError):
    """-3: a check of the data failed (a damaged firmware image, a wrong checksum)."""


class DamagedImageError(BadDataError):
    """A firmware image failed its check before anything was sent: ``line`` (from 1; 0 when unknown), ``reason``."""

    @property
    def line(self) -> int:
        return int(self.detail.image_line) if self.detail is not None else 0

    @property
    def reason(self) -> str:
        return self.detail.reason.decode(errors="replace") if self.detail is not None else ""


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
    """-4: the device went away (unplugged, hung up); every later call says so too."""
