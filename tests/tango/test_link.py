"""The server's adapter to its controllers, in front of a virtual controller
without TANGO: a Stop cuts into the exchange in flight, the read that was cut
is made again and the command that was cut is not, and each adapter's
controller runs beside the others."""
from __future__ import annotations

import sys

import pytest

import tango_site
from virtual_controllers import Simulator, call_in_thread

sys.path.insert(0, str(tango_site.ROOT / "tango"))

from dcaxis_tango.link import ControllerLink, LinkError  # noqa: E402

GETS, STOP, MOVE = "67 65 74 73", "73 74 6F 70", "6D 6F 76 65"


@pytest.fixture
def two(tmp_path):
    with Simulator(2, link=tmp_path / "link-") as simulator:
        links = [ControllerLink(path) for path in simulator.paths]
        try:
            for link in links:
                link.open()
            for index in range(2):
                simulator.control("clear", index)
            yield simulator, links
        finally:
            for link in links:
                link.close()


def frames(simulator, index=0):
    """Each frame's first four bytes: its command."""
    return [frame[:11] for frame in simulator.frames(index)]


@pytest.mark.parametrize("call,made_again", [(lambda link: link.status(), True), (lambda link: link.move(5), False)],
                         ids=["a poll's status read", "a move"])
def test_stop_cuts_into_the_exchange_in_flight(two, call, made_again):
    simulator, (link, _) = two
    simulator.control("fault silence")  # the next reply; the stop and what follows are answered
    waiting = call_in_thread(lambda: call(link))
    simulator.control("await 1")
    link.stop()
    assert waiting["done"].wait(5)
    first = GETS if made_again else MOVE
    sent = frames(simulator)
    # The stop first, then its confirmation in its turn, beside the read made again.
    assert sent[:2] == [first, STOP], sent
    if made_again:
        assert waiting["result"].state == 2  # read again after the stop, no failure shown
        assert sorted(sent[2:]) == sorted([GETS, STOP]), sent
    else:
        assert isinstance(waiting.get("error"), LinkError) and "cut short by a stop" in str(waiting["error"])
        assert sent[2:] == [STOP], sent  # a move cut by a stop is not sent again


def test_a_stop_that_no_echo_confirms_fails_saying_so(two):
    simulator, (link, _) = two
    simulator.control("silent on", 0)
    with pytest.raises(LinkError, match="nothing confirmed it, so the axis may still be moving: .*no reply"):
        link.stop()
    assert frames(simulator) == [STOP, STOP]  # sent all the same


def test_a_silent_controller_holds_up_neither_its_stop_nor_the_other_controllers(two):
    simulator, (silent, other) = two
    simulator.control("silent on", 0)
    waiting = call_in_thread(silent.status)
    simulator.control("await 1", 0)
    for _ in range(5):
        assert other.status().state == 2
    assert not waiting["done"].is_set()
    assert waiting["done"].wait(5)
    assert isinstance(waiting.get("error"), LinkError) and "no reply" in str(waiting["error"])
