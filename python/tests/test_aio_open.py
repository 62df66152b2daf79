"""How an asyncio program opens a controller: each way the documentation gives
opens the port once, works, and closes it; a controller not yet opened holds
no port and refuses its calls."""
from __future__ import annotations

import asyncio
from typing import Any, Awaitable, Callable

import pytest

import dcaxis
from dcaxis import ControllerClosedError, aio

from conftest import open_descriptors_to


def run(coroutine: Awaitable[Any]) -> Any:
    return asyncio.run(asyncio.wait_for(coroutine, 30))


async def entered(make: Callable[[str], Any], path: str, check: Callable[[aio.Controller], Awaitable[None]]):
    async with make(path) as controller:
        await check(controller)
    return controller


async def awaited(make: Callable[[str], Any], path: str, check: Callable[[aio.Controller], Awaitable[None]]):
    controller = await make(path)
    try:
        await check(controller)
    finally:
        await controller.close()
    return controller


async def entered_when_awaited(make: Callable[[str], Any], path: str,
                               check: Callable[[aio.Controller], Awaitable[None]]):
    async with await make(path) as controller:
        await check(controller)
    return controller


WAYS = [
    (entered, lambda path: aio.Controller(path, timeout=2)),
    (entered, lambda path: aio.open(path, timeout=2)),
    (awaited, lambda path: aio.Controller(path, timeout=2)),
    (awaited, lambda path: aio.open(path, timeout=2)),
    # What earlier releases documented goes on working.
    (entered_when_awaited, lambda path: aio.Controller.open(path, timeout=2)),
    (entered_when_awaited, lambda path: aio.open(path, timeout=2)),
    (awaited, lambda path: aio.Controller.open(path, timeout=2)),
]
WAY_IDS = ["async with Controller", "async with open", "await Controller", "await open",
           "async with await Controller.open", "async with await open", "await Controller.open"]


@pytest.mark.parametrize("use,make", WAYS, ids=WAY_IDS)
def test_each_way_to_open_opens_the_port_once_and_closes_it(sim, use, make):
    async def check(controller: aio.Controller) -> None:
        assert not controller.closed and repr(controller).endswith("open>")
        assert open_descriptors_to(sim.path) == 1
        assert controller.timeout == 2
        assert (await controller.status()).state == 2
        await controller.move_by(10)

    used = run(use(make, sim.path, check))
    assert used.closed and repr(used).endswith("closed>")
    assert open_descriptors_to(sim.path) == 0
    assert "6D 6F 76 72 0A 00 00 00" in [frame[:23] for frame in sim.frames()]  # movr 10 reached the controller


def test_a_controller_not_yet_opened_holds_no_port_and_refuses_its_calls(sim):
    async def main() -> None:
        controller = aio.Controller(sim.path)
        assert controller.closed and repr(controller).endswith("not open yet>")
        assert open_descriptors_to(sim.path) == 0
        with pytest.raises(ControllerClosedError, match="not open yet: open it with `async with` or `await`"):
            await controller.status()
        with pytest.raises(ControllerClosedError, match="not open yet"):
            controller.timeout
        await controller.close()  # closes nothing
        with pytest.raises(ControllerClosedError, match="is closed"):
            await controller  # and is not opened any more
        assert open_descriptors_to(sim.path) == 0

    run(main())
    assert sim.frames() == []


def test_a_failed_open_raises_its_error_and_leaves_nothing_open(sim, tmp_path):
    async def main() -> None:
        with pytest.raises(dcaxis.OpenError, match="cannot open the port"):
            async with aio.Controller(tmp_path / "ttyACM9"):
                pytest.fail("entered a controller that did not open")
        with pytest.raises(TypeError, match="timeout"):
            await aio.open(sim.path, timeout="1")

    run(main())
    assert open_descriptors_to(sim.path) == 0


def test_an_open_whose_task_is_cancelled_closes_what_it_opened(sim):
    async def main() -> None:
        sim.control("fault split 12 1500")  # the open's first reply comes in two halves 1.5 s apart
        opening = asyncio.ensure_future(aio.Controller(sim.path, timeout=5).__aenter__())
        await asyncio.get_running_loop().run_in_executor(None, sim.control, "await 1")
        assert open_descriptors_to(sim.path) == 1  # the open is under way
        opening.cancel()
        with pytest.raises(asyncio.CancelledError):
            await opening
        # The open ends in its thread; what it opened is closed, not left open.
        deadline = asyncio.get_running_loop().time() + 20
        while open_descriptors_to(sim.path):
            assert asyncio.get_running_loop().time() < deadline, "the port the cancelled open made stays open"
            await asyncio.sleep(0.02)

    run(main())
    with dcaxis.Controller(sim.path) as again:  # and the port is free for the next program
        assert again.status().state == 2
