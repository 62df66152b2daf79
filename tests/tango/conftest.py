"""One TANGO control system for the whole session (MariaDB, DataBaseds), and
dcaxis-tango servers in front of virtual controllers, as a site runs them.

Logs and the Taurus screenshot go to DCAXIS_BUILD/tango (default
build/native/tango).
"""
from __future__ import annotations

import os
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, List

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tango_site  # noqa: E402

# omniORB gives the threads of a process at most 5 connections to one server
# unless told otherwise, which would queue the tests' many clients (and a
# Stop behind them) in this process rather than in the server under test.
os.environ.setdefault("ORBmaxGIOPConnectionPerServer", "64")

OUTPUT = tango_site.BUILD / "tango"


@pytest.fixture(scope="session")
def site() -> Iterator[tango_site.Site]:
    started = tango_site.Site(OUTPUT / "logs")
    try:
        started.start()
        yield started
    finally:
        started.stop()


@pytest.fixture(scope="session")
def alpha(site: tango_site.Site):
    """Server instance "alpha": four devices, one per controller of one simulator."""
    simulator = site.simulator("alpha", 4)
    server = site.add_server("alpha", [f"{site.folder}/alpha-{i}" for i in range(4)])
    server.start()
    server.simulator = simulator
    return server


class Events:
    """What a subscription delivered, with a wait for a condition on it."""

    def __init__(self) -> None:
        self.values: List[Any] = []
        self.errors: List[str] = []
        self._changed = threading.Condition()

    def __call__(self, event: Any) -> None:
        with self._changed:
            if event.err:
                self.errors.append(str(event.errors))
            else:
                self.values.append(event.attr_value.value)
            self._changed.notify_all()

    def wait_for(self, condition: Callable[[List[Any]], bool], timeout: float, what: str) -> None:
        deadline = time.monotonic() + timeout
        with self._changed:
            while not condition(self.values):
                left = deadline - time.monotonic()
                assert left > 0, f"{what} not seen in {timeout} s; events: {self.values[-30:]} errors: {self.errors}"
                self._changed.wait(left)


# An attribute whose configuration the tests never change: its configuration
# events show when the server's publisher has taken a client's subscriptions.
PROBE_ATTRIBUTE = "Speed"


def until_delivered(proxy) -> None:
    """Returns once the subscriptions made so far to `proxy`'s server deliver.

    subscribe_event returns before the server's publisher has taken the
    subscription (the client's message to it is still on its way), and an
    event pushed in that moment reaches no one: a MOVING pushed right after
    the write that starts a move, say. A later subscription to the same
    server travels on the same connection behind the earlier ones, so once an
    event of that one comes through, every earlier one is in place. Each
    configuration written pushes such an event; it is written again until
    one arrives, as the first may be pushed before its subscription is taken.
    """
    import tango

    pushed = []
    arrived = threading.Condition()

    def note(event: Any) -> None:
        with arrived:
            pushed.append(event)
            arrived.notify_all()

    number = proxy.subscribe_event(PROBE_ATTRIBUTE, tango.EventType.ATTR_CONF_EVENT, note)
    try:
        config = proxy.get_attribute_config(PROBE_ATTRIBUTE)
        deadline = time.monotonic() + 30
        with arrived:
            while len(pushed) < 2:  # the first is the value read at subscription
                left = deadline - time.monotonic()
                assert left > 0, f"no configuration event from {proxy.name()} in 30 s: {pushed}"
                proxy.set_attribute_config(config)
                arrived.wait(min(left, 0.5))
    finally:
        proxy.unsubscribe_event(number)


@pytest.fixture
def subscribe():
    """subscribe(proxy, attribute[, kind]) -> Events, delivering every event
    pushed after it returns; every subscription ends with the test."""
    import tango

    made = []

    def make(proxy, attribute: str, kind=None) -> Events:
        events = Events()
        kind = tango.EventType.CHANGE_EVENT if kind is None else kind
        made.append((proxy, proxy.subscribe_event(attribute, kind, events)))
        until_delivered(proxy)
        return events

    yield make
    for proxy, number in made:
        proxy.unsubscribe_event(number)


def wait_state(proxy, state, timeout: float = 20) -> None:
    """Polls State until it is `state` (the client's own read, as a script without events would)."""
    deadline = time.monotonic() + timeout
    while proxy.state() != state:
        assert time.monotonic() < deadline, f"{proxy.name()} is {proxy.state()} ({proxy.status()}), not {state}"
        time.sleep(0.02)


class Readers:
    """``count`` clients, each on a proxy of its own in a thread of its own, reading one attribute of a
    device over and over until the block ends; failed reads are counted, not raised."""

    def __init__(self, device: str, attribute: str, count: int = 20) -> None:
        self.reads = [0] * count
        self.failures = [0] * count
        self._device, self._attribute = device, attribute
        self._ending = threading.Event()
        self._changed = threading.Condition()
        self._threads = [threading.Thread(target=self._read, args=(i,), daemon=True) for i in range(count)]

    def _read(self, index: int) -> None:
        import tango

        device = tango.DeviceProxy(self._device)
        device.set_timeout_millis(10000)
        while not self._ending.is_set():
            try:
                device.read_attribute(self._attribute)
            except tango.DevFailed:
                self.failures[index] += 1
            with self._changed:
                self.reads[index] += 1
                self._changed.notify_all()

    def wait_for_every_reader(self, reads: int, timeout: float = 60) -> None:
        """Until every client has made ``reads`` reads more than now."""
        with self._changed:
            wanted = [count + reads for count in self.reads]
            deadline = time.monotonic() + timeout
            while any(count < least for count, least in zip(self.reads, wanted)):
                left = deadline - time.monotonic()
                assert left > 0, f"reads per client: {self.reads}, wanted {wanted}"
                self._changed.wait(left)

    def __enter__(self) -> "Readers":
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._ending.set()
        for thread in self._threads:
            thread.join(30)
