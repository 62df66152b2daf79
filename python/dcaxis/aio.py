"""``dcaxis.Controller`` for asyncio programs.

    import asyncio
    from dcaxis import aio

    async def main():
        async with aio.Controller("/dev/ttyACM0") as controller:
            await controller.move(1000)
            print(await controller.status())

``aio.Controller(path, ...)`` takes the arguments of ``dcaxis.Controller``
and opens the port when it is entered (``async with``, which closes it on
leaving) or awaited (``controller = await aio.Controller(path)``, closed by
``await controller.close()``), in a thread, so that the event loop never
waits for the open's handshake. ``aio.open(path)`` is the same object.

Every call of a controller runs in that controller's own worker thread, in
the order the program makes them, so the event loop never blocks on a port
and calls on different controllers run side by side. ``stop_now()`` goes
around the worker: it cuts into the call in flight and "stop" is the next
frame on the port. Cancelling a task that awaits a call ends that call's
wait in the library at once (its ``CancelledError`` is dropped: the task's
own ``asyncio.CancelledError`` is what the program sees); a call that still
waits behind another is never sent, and the other goes on.
"""
from __future__ import annotations

import asyncio
import functools
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from types import TracebackType
from typing import Any, Callable, Generator, List, Optional, Type, TypeVar

from . import controller as _sync
from .errors import CancelledError as _CallCancelled
from .errors import ControllerClosedError

R = TypeVar("R")

# The calls that go through the worker: every public call of the blocking
# controller but those that must not wait behind the others.
_AROUND_THE_WORKER = {"stop_now", "interrupt", "close"}
_CALLS = [name for name, member in vars(_sync.Controller).items()
          if callable(member) and not name.startswith("_") and name not in _AROUND_THE_WORKER]


class _Turn:
    """One call queued for the worker, and its cancel.

    A cancel before the worker takes the call skips it; a cancel while it
    runs interrupts it. Both look at the call's state under one lock, so an
    interrupt never lands on a call of another task: it is given only while
    this call is inside the library, or after it has returned there and
    before the worker takes the next call, where the next call's start drops
    it.
    """

    def __init__(self, call: Callable[[], Any]) -> None:
        self._call = call
        self._lock = threading.Lock()
        self._state = "queued"

    def run(self) -> Any:
        with self._lock:
            if self._state == "cancelled":
                raise asyncio.CancelledError()
            self._state = "running"
        try:
            return self._call()
        finally:
            with self._lock:
                self._state = "ended"

    def cancel(self, interrupt: Callable[[], None]) -> bool:
        """Whether the call has run or is running (the caller then awaits its end)."""
        with self._lock:
            if self._state == "queued":
                self._state = "cancelled"
                return False
            if self._state == "running":
                interrupt()
            return True


class Controller:
    """A controller for asyncio: ``async with Controller(path, ...) as controller``, or
    ``controller = await Controller(path, ...)``; the arguments are ``dcaxis.Controller``'s.
    Its calls are coroutines with the blocking controller's names, arguments and exceptions."""

    def __init__(self, path: "_sync.PathLike", raw: bool = False, check_make: bool = True,
                 timeout: Optional[float] = None) -> None:
        self._path = os.fspath(path)
        self._arguments = (raw, check_make, timeout)
        self.blocking: Optional[_sync.Controller] = None  # the open controller, once opened
        self._worker: Optional[ThreadPoolExecutor] = None
        self._opening: Optional[asyncio.Lock] = None  # made in the loop that opens it (Python 3.9 binds it)
        self._closed = False

    @classmethod
    async def open(cls, path: "_sync.PathLike", raw: bool = False, check_make: bool = True,
                   timeout: Optional[float] = None) -> "Controller":
        """``await Controller.open(path)``: the same as ``await Controller(path)``."""
        return await cls(path, raw, check_make, timeout)

    def __await__(self) -> Generator[Any, None, "Controller"]:
        return self._open().__await__()

    async def _open(self) -> "Controller":
        if self._opening is None:
            self._opening = asyncio.Lock()
        async with self._opening:
            if self.blocking is not None:
                return self
            if self._closed:
                raise ControllerClosedError(f"controller {self._path} is closed", None, None, self._path)
            worker = ThreadPoolExecutor(1, thread_name_prefix=f"dcaxis {self._path}")
            opened = asyncio.get_running_loop().run_in_executor(
                worker, functools.partial(_sync.Controller, self._path, *self._arguments))
            try:
                self.blocking = await asyncio.shield(opened)
            except asyncio.CancelledError:
                # The open goes on in its thread; what it opens is closed, not left to the collector.
                def close_what_it_opened(done: "asyncio.Future[_sync.Controller]") -> None:
                    if not done.cancelled() and done.exception() is None:
                        done.result().close()
                opened.add_done_callback(close_what_it_opened)
                worker.shutdown(wait=False)
                raise
            except BaseException:
                worker.shutdown(wait=False)
                raise
            self._worker = worker
            return self

    def _opened(self) -> "_sync.Controller":
        if self.blocking is None:
            why = "closed" if self._closed else "not open yet: open it with `async with` or `await`"
            raise ControllerClosedError(f"controller {self._path} is {why}", None, None, self._path)
        return self.blocking

    @property
    def path(self) -> str:
        return self._path

    @property
    def closed(self) -> bool:
        """True until it is opened, and once it is closed."""
        return self.blocking is None or self.blocking.closed

    @property
    def timeout(self) -> float:
        return self._opened().timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._opened().timeout = seconds

    def __repr__(self) -> str:
        state = "open" if not self.closed else "not open yet" if self.blocking is None and not self._closed \
            else "closed"
        return f"<dcaxis.aio.Controller {self.path!r} {state}>"

    async def __aenter__(self) -> "Controller":
        return await self._open()

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()

    async def _run(self, call: Callable[..., R], *args: Any, **kwargs: Any) -> R:
        turn = _Turn(functools.partial(call, *args, **kwargs))
        future = asyncio.get_running_loop().run_in_executor(self._worker, turn.run)
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            # The task is cancelled: a call still queued never goes out; one in
            # flight has its wait ended, and ends before the next one starts.
            if turn.cancel(self._opened().interrupt):
                try:
                    await future
                except (_CallCancelled, Exception):
                    pass
            raise

    async def stop_now(self) -> None:
        """Stops the motor at once: cuts into the call in flight, ahead of every queued call."""
        # Not through the worker, which is busy with the call to cut into.
        await asyncio.get_running_loop().run_in_executor(None, self._opened().stop_now)

    def interrupt(self) -> None:
        """Ends the call that waits now (it raises ``dcaxis.CancelledError``); sends nothing. Returns at once."""
        self._opened().interrupt()

    async def close(self) -> None:
        """Closes the controller once the calls queued before have run; closing twice, or one never
        opened, does nothing."""
        self._closed = True
        if self.blocking is None or self._worker is None:
            return
        try:
            await asyncio.get_running_loop().run_in_executor(self._worker, self.blocking.close)
        finally:
            self._worker.shutdown(wait=False)


def _coroutine(name: str) -> Callable[..., Any]:
    blocking = getattr(_sync.Controller, name)

    @functools.wraps(blocking)
    async def call(self: Controller, *args: Any, **kwargs: Any) -> Any:
        return await self._run(getattr(self._opened(), name), *args, **kwargs)

    return call


for _name in _CALLS:
    setattr(Controller, _name, _coroutine(_name))


async def list_devices(probe: bool = False) -> List[str]:
    """``dcaxis.list_devices`` without blocking the event loop."""
    return await asyncio.get_running_loop().run_in_executor(None, _sync.list_devices, probe)


async def probe(path: "_sync.PathLike") -> bool:
    """``dcaxis.probe`` without blocking the event loop."""
    return await asyncio.get_running_loop().run_in_executor(None, _sync.probe, path)


def open(path: "_sync.PathLike", raw: bool = False, check_make: bool = True,  # noqa: A001 - asyncio's style
         timeout: Optional[float] = None) -> Controller:
    """``Controller(path, ...)``: ``async with aio.open(path) as controller`` or ``await aio.open(path)``."""
    return Controller(path, raw, check_make, timeout)
