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
from typing import Any, Callable, Optional, Tuple


class DcaxisError(Exception):
    """Base of every dcaxis failure.

    ``outcome`` is the core's result (``dcaxis.core.NO_REPLY``, ...) or None
    where none applies; ``detail`` its ``dcaxis.core.dcaxis_outcome`` record
    (received and expected bytes, the system's code and text, ...) or None.
    """

    outcome: Optional[int] = None
    detail: Any = None
    # What a class carries beyond the message, the function, the result and
    # the path: the names of its further arguments, given by position after
    # ``path`` or by keyword, each kept as the attribute of that name.
    carries: Tuple[str, ...] = ()

    def __init__(self, message: str, function: Optional[str] = None, result: Optional[int] = None,
                 path: Optional[str] = None, *carried: Any, **by_name: Any) -> None:
        super().__init__(message)
        self.function = function
        self.result = result
        self.path = path
        if len(carried) > len(self.carries):
            raise TypeError(f"{type(self).__name__} takes {4 + len(self.carries)} arguments at most")
        values = dict(zip(self.carries, carried))
        for name, value in by_name.items():
            if name not in self.carries or name in values:
                raise TypeError(f"{type(self).__name__} got an unexpected or repeated argument {name!r}")
            values[name] = value
        for name in self.carries:
            setattr(self, name, values.get(name))


class _HostReason:
    """The host's reason, for the classes that are also an ``OSError``:
    ``errno`` as the failed call left it and its ``strerror``, None when the
    host gave none. ``str()`` is the message, which names the reason, not
    OSError's "[Errno N] ..."."""

    carries: Tuple[str, ...] = ("errno",)
    args: Tuple[Any, ...]
    errno: Optional[int]

    def __init__(self, *arguments: Any, **by_name: Any) -> None:
        super().__init__(*arguments, **by_name)
        self.strerror = os.strerror(self.errno) if self.errno else None

    def __str__(self) -> str:
        return str(self.args[0])


def _from_detail(read: Callable[[Any], Any], empty: Any) -> Any:
    """An attribute read from the outcome's record, ``empty`` where the error has none."""
    return property(lambda error: read(error.detail) if error.detail is not None else empty)


_reason = _from_detail(lambda detail: detail.reason.decode(errors="replace"), "")


class LibraryNotFoundError(DcaxisError, OSError):
    """The shared library could not be found or loaded."""


class ControllerClosedError(DcaxisError, ValueError):
    """A call on a controller that has been closed; nothing was sent."""


class BadArgumentError(DcaxisError, ValueError):
    """The library refused an argument before anything was sent; ``reason`` says why."""

    reason = _reason


class OpenError(_HostReason, DcaxisError, OSError):
    """The port could not be opened, or the controller did not reach a ready state.

    ``errno`` (and ``strerror``) is the host's reason as the library's failed
    call left it (``errno.EISDIR``, ``errno.ENOTTY`` for a file that is no
    terminal, ``errno.EBUSY`` for a port another program holds), or None when
    the port opened and the controller did not become ready.
    """


class NotThisMakeError(DcaxisError):
    """The port answers, but not as a controller of this make: ``manufacturer`` is the text it gave."""

    carries = ("manufacturer",)


class ExchangeError(DcaxisError):
    """-1: no answer within the time-out, a wrong echo, or another failed exchange."""


class NoReplyError(ExchangeError):
    """Nothing came from the controller within the time-out."""


class ShortReplyError(ExchangeError):
    """Part of the reply came, then nothing within the time-out: ``received`` of ``expected`` bytes."""

    received = _from_detail(lambda detail: int(detail.received), 0)
    expected = _from_detail(lambda detail: int(detail.expected), 0)


class WrongEchoError(ExchangeError):
    """A whole reply came, but not the one asked for; ``came`` holds its first bytes."""

    came = _from_detail(lambda detail: bytes(detail.came[:detail.came_length]), b"")


class PortError(_HostReason, ExchangeError, OSError):
    """The system refused a read, a write or a setting of the port; ``errno`` and ``strerror`` say why."""


class CancelledError(ExchangeError):
    """``stop_now()`` or ``interrupt()`` (or Ctrl-C) ended the call before its answer came."""


class BadDataError(DcaxisError):
    """-3: a check of the data failed (a damaged firmware image, a wrong checksum)."""


class DamagedImageError(BadDataError):
    """A firmware image failed its check before anything was sent: ``line`` (from 1; 0 when unknown), ``reason``."""

    line = _from_detail(lambda detail: int(detail.image_line), 0)
    reason = _reason


class ChecksumError(BadDataError):
    """-3 from a read: the reply's checksum did not match.

    The library had already converted the reply, so ``values`` holds what the
    controller sent, unverified, as the record the read would have returned.
    """

    carries = ("values",)


class DeviceLostError(DcaxisError):
    """-4: the device went away (unplugged, hung up); every later call says so too."""

    #: With ``Controller(reconnect=True)``: the ``ReopenReport`` of the controller found again, else None.
    reopened: Any = None
