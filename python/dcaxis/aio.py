"""``dcaxis.Controller`` for asyncio programs.

    import asyncio
    from dcaxis import aio

    async def main():
        async with await aio.Controller.open("/dev/ttyACM0") as controller:
            await controller.move(1000)
            print(await controller.status())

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
from typing import Any, Callable, List, Optional, Type, TypeVar

from . import controller as _sync
from .errors import CancelledError as _CallCancelled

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
    """An open controller for asyncio; ``await Controller.open(path, ...)`` takes
    the arguments of ``dcaxis.Controller``. Its calls are coroutines with the
    blocking controller's names, arguments and exceptions."""

    def __init__(self, blocking: _sync.Controller, worker: ThreadPoolExecutor) -> None:
        self.blocking = blocking
        self._worker = worker

    @classmethod
    async def open(cls, path: "_sync.PathLike", raw: bool = False, check_make: bool = True,
                   timeout: Optional[float] = None) -> "Controller":
        worker = ThreadPoolExecutor(1, thread_name_prefix=f"dcaxis {os.fspath(path)}")
        try:
            blocking = await asyncio.get_running_loop().run_in_executor(
                worker, functools.partial(_sync.Controller, path, raw, check_make, timeout))
        except BaseException:
            worker.shutdown(wait=False)
            raise
        return cls(blocking, worker)

    @property
    def path(self) -> str:
        return self.blocking.path

    @property
    def closed(self) -> bool:
        return self.blocking.closed

    @property
    def timeout(self) -> float:
        return self.blocking.timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self.blocking.timeout = seconds

    def __repr__(self) -> str:
        return f"<dcaxis.aio.Controller {self.path!r} {'closed' if self.closed else 'open'}>"

    async def __aenter__(self) -> "Controller":
        return self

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
            if turn.cancel(self.blocking.interrupt):
                try:
                    await future
                except (_CallCancelled, Exception):
                    pass
            raise

    async def stop_now(self) -> None:
        """Stops the motor at once: cuts into the call in flight, ahead of every queued call."""
        # Not through the worker, which is busy with the call to cut into.
        await asyncio.get_running_loop().run_in_executor(None, self.blocking.stop_now)

    def interrupt(self) -> None:
        """Ends the call that waits now (it raises ``dcaxis.CancelledError``); sends nothing. Returns at once."""
        self.blocking.interrupt()

    async def close(self) -> None:
        """Closes the controller once the calls queued before have run."""
        try:
            await asyncio.get_running_loop().run_in_executor(self._worker, self.blocking.close)
        finally:
            self._worker.shutdown(wait=False)


def _coroutine(name: str) -> Callable[..., Any]:
    blocking = getattr(_sync.Controller, name)

    @functools.wraps(blocking)
    async def call(self: Controller, *args: Any, **kwargs: Any) -> Any:
        return await self._run(getattr(self.blocking, name), *args, **kwargs)

    return call


for _name in _CALLS:
    setattr(Controller, _name, _coroutine(_name))


async def list_devices(probe: bool = False) -> List[str]:
    """``dcaxis.list_devices`` without blocking the event loop."""
    return await asyncio.get_running_loop().run_in_executor(None, _sync.list_devices, probe)


async def probe(path: "_sync.PathLike") -> bool:
    """``dcaxis.probe`` without blocking the event loop."""
    return await asyncio.get_running_loop().run_in_executor(None, _sync.probe, path)


async def open(path: "_sync.PathLike", raw: bool = False, check_make: bool = True,  # noqa: A001 - asyncio's style
               timeout: Optional[float] = None) -> Controller:
    """``await dcaxis.aio.open(path)``: the same as ``await Controller.open(path)``."""
    return await Controller.open(path, raw, check_make, timeout)
