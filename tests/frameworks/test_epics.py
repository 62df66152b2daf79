"""dcaxis-epics through real Channel Access clients: pyepics (its libca) and
ophyd's EpicsMotor in bluesky's RunEngine, against a server the test starts
on a port it picked, in front of a virtual controller. Moves and stops are
checked against what the controller received and holds."""
from __future__ import annotations

import math
import os
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List

import pytest


def free_port() -> int:
    """A port free for both UDP and TCP on the loopback now."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return int(port)


# Channel Access on the loopback alone and on ports of this run's own, set before
# libca starts: no other server or client on the machine meets this suite's.
os.environ.update(EPICS_CA_ADDR_LIST="127.0.0.1", EPICS_CA_AUTO_ADDR_LIST="NO",
                  EPICS_CA_SERVER_PORT=str(free_port()), EPICS_CA_REPEATER_PORT=str(free_port()),
                  EPICS_CAS_INTF_ADDR_LIST="127.0.0.1", EPICS_CAS_BEACON_ADDR_LIST="127.0.0.1",
                  EPICS_CAS_AUTO_BEACON_ADDR_LIST="NO")

import epics  # noqa: E402
from bluesky.plans import scan  # noqa: E402

from conftest import ROOT, Documents, Simulator, codes, moves  # noqa: E402

TOLERANCE = 0.002
INVALID, COMM = 3, 9  # the alarm severity and status of a lost controller


def wait_for(condition: Callable[[], bool], what: str, bound: float = 30.0) -> None:
    ends = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < ends, f"still not {what} after {bound} s"
        time.sleep(0.01)


class Server:
    """dcaxis-epics in a process of its own, serving PREFIX:slit."""

    def __init__(self, sim: Simulator, slit: Path) -> None:
        self.prefix = f"T{uuid.uuid4().hex[:10]}"
        self.pv = f"{self.prefix}:slit"
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
        # Its output goes to a file, which no full pipe can stop it writing to.
        self.log = slit.with_suffix(".log").open("w+")
        self.process = subprocess.Popen([sys.executable, "-m", "dcaxis.epics", "--prefix", self.prefix, "--profile",
                                         f"slit={slit}", f"slit={sim.path}"], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, text=True)
        wait_for(lambda: "dcaxis-epics: serving" in Path(self.log.name).read_text() or self.process.poll() is not None,
                 "started")
        assert self.process.poll() is None, Path(self.log.name).read_text()
        wait_for(lambda: epics.caget(f"{self.pv}.DESC", timeout=1.0) == "slit", "served")
        wait_for(lambda: epics.caget(f"{self.pv}.MRES", timeout=1.0) == pytest.approx(0.001), "described")

    def get(self, field: str) -> Any:
        # A fresh read of the server's value, not the last monitor update pyepics holds: the
        # tests that wait for a field wait for the server's state.
        value = epics.caget(f"{self.pv}.{field}", timeout=5.0, use_monitor=False)
        assert value is not None, f"no answer for {self.pv}.{field}"
        return value

    def put(self, field: str, value: Any) -> Any:
        return epics.caput(f"{self.pv}.{field}", value, wait=True, timeout=10.0)

    def alarm(self, field: str) -> Any:
        got = epics.PV(f"{self.pv}.{field}").get_with_metadata(form="time", timeout=5.0)
        assert got is not None
        return got["severity"], got["status"]

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


@pytest.fixture(scope="module", autouse=True)
def repeater() -> Iterator[None]:
    """A Channel Access repeater on this run's repeater port, which the clients and servers register with."""
    process = subprocess.Popen([sys.executable, "-c", "from caproto.commandline.repeater import main; main()"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield
    process.terminate()
    process.wait(timeout=30)


@pytest.fixture
def sim() -> Iterator[Simulator]:
    with Simulator() as simulator:
        yield simulator


@pytest.fixture
def server(sim: Simulator, slit: Path) -> Iterator[Server]:
    started = Server(sim, slit)
    yield started
    started.stop()


def test_the_record_describes_the_axis_by_its_profile(server: Server) -> None:
    fields = {field: server.get(field) for field in ("DESC", "EGU", "HLM", "LLM", "MRES", "PREC", "DMOV", "MOVN",
                                                    "RBV", "DRBV", "RRBV", "OFF", "DIR", "VELO", "MSTA")}
    assert fields == {"DESC": "slit", "EGU": "mm", "HLM": 20.0, "LLM": -20.0, "MRES": pytest.approx(0.001),
                      "PREC": 3, "DMOV": 1, "MOVN": 0, "RBV": 0.0, "DRBV": 0.0, "RRBV": 0, "OFF": 0.0, "DIR": 0,
                      "VELO": 2000.0, "MSTA": 3}


def test_caput_moves_dmov_follows_and_the_monitors_see_it(server: Server, sim: Simulator) -> None:
    server.put("VELO", 100)  # the controller's velocity setting: 1000 counts a second here
    assert sim.control("setting gmov").replace(" ", "").lower().startswith("6400")
    readbacks: List[float] = []
    done: List[int] = []
    rbv = epics.PV(f"{server.pv}.RBV", callback=lambda value, **_: readbacks.append(value), auto_monitor=True)
    dmov = epics.PV(f"{server.pv}.DMOV", callback=lambda value, **_: done.append(value), auto_monitor=True)
    wait_for(lambda: readbacks and done, "monitored")
    sim.control("clear")
    server.put("VAL", 1.5)
    assert server.get("DMOV") == 0  # 1.5 s to go
    wait_for(lambda: server.get("DMOV") == 1, "done moving")
    assert abs(server.get("RBV") - 1.5) <= TOLERANCE and server.get("RRBV") == 1500
    assert moves(sim) == [("move", 1500)]
    wait_for(lambda: done[-1:] == [1], "DMOV's monitor at 1")
    assert done == [1, 0, 1]
    between = [value for value in readbacks if 0 < value < 1.5]
    assert len(between) >= 5 and between == sorted(between)
    assert abs(readbacks[-1] - 1.5) <= TOLERANCE
    rbv.clear_callbacks()
    dmov.clear_callbacks()


def _moving(server: Server) -> bool:
    return bool(server.get("MOVN")) and server.get("RBV") > 0.05


def test_a_stop_put_stops_the_axis_and_the_target_becomes_where_it_stands(server: Server, sim: Simulator) -> None:
    server.put("VELO", 10)
    server.put("VAL", 15.0)
    wait_for(lambda: _moving(server), "moving")
    sim.control("clear")
    server.put("STOP", 1)
    # A stop with no call in flight is one write: the controller reads it a moment after.
    wait_for(lambda: "stop" in codes(sim), "the stop at the controller")
    wait_for(lambda: server.get("DMOV") == 1, "done moving")
    standing = server.get("RBV")
    assert 0 < standing < 15.0 and server.get("MOVN") == 0
    wait_for(lambda: server.get("VAL") == pytest.approx(standing), "VAL at where it stands")


def test_a_second_clients_stop_wins_over_the_first_clients_move(server: Server, sim: Simulator) -> None:
    server.put("VELO", 10)
    server.put("VAL", 15.0)
    wait_for(lambda: _moving(server), "moving")
    sim.control("clear")
    second_client = (f"import epics; stop = epics.PV('{server.pv}.STOP'); "
                     "assert stop.wait_for_connection(timeout=30), 'no connection'; "
                     "assert stop.put(1, wait=True, timeout=30) == 1, 'no put'")
    other = subprocess.run([sys.executable, "-c", second_client], env=dict(os.environ), capture_output=True,
                           text=True, timeout=120)
    assert other.returncode == 0, other.stdout + other.stderr
    # A stop with no call in flight is one write: the controller reads it a moment after.
    wait_for(lambda: "stop" in codes(sim), "the stop at the controller")
    wait_for(lambda: server.get("DMOV") == 1, "done moving")
    assert server.get("RBV") < 15.0


@pytest.mark.parametrize("field, value", [
    ("VAL", 25.0), ("VAL", -20.5), ("VAL", math.nan), ("VAL", math.inf), ("VAL", -math.inf),
    ("DVAL", 21.0), ("RVAL", 2 ** 31 - 1),
    ("OFF", 5.0), ("DIR", 1), ("MRES", 0.5), ("HLM", 50.0), ("LLM", -50.0), ("FOFF", 1), ("SET", 1),
])
def test_a_refused_put_changes_nothing_and_sends_nothing(server: Server, sim: Simulator, field: str,
                                                         value: Any) -> None:
    before = {name: server.get(name) for name in ("VAL", "OFF", "DIR", "MRES", "HLM", "LLM", "FOFF", "SET")}
    sim.control("clear")
    server.put(field, value)
    assert {name: server.get(name) for name in before} == before
    assert moves(sim) == [] and server.get("DMOV") == 1


@pytest.mark.parametrize("field", ["RBV", "DRBV", "RRBV", "DMOV", "MOVN", "MSTA", "HLS", "LLS", "TDIR"])
def test_a_put_to_a_read_only_field_is_refused(server: Server, field: str) -> None:
    with pytest.raises(epics.ca.CASeverityException, match="Write access denied"):
        server.put(field, 1)


def test_a_silent_controller_turns_the_record_invalid_and_back(server: Server, sim: Simulator) -> None:
    assert server.alarm("RBV") == (0, 0)
    sim.control("silent on")
    wait_for(lambda: server.alarm("RBV") == (INVALID, COMM), "INVALID with COMM")
    assert server.alarm("VAL") == (INVALID, COMM) and server.alarm("DMOV") == (INVALID, COMM)
    sim.control("silent off")
    wait_for(lambda: server.alarm("RBV") == (0, 0), "answering again")
    assert server.alarm("VAL") == (0, 0)


def test_ophyds_epics_motor_scans_in_bluesky(server: Server, sim: Simulator, RE: Any) -> None:
    from ophyd import EpicsMotor

    motor = EpicsMotor(server.pv, name="slit", timeout=60)  # a move that never ends fails, not hangs
    motor.wait_for_connection(timeout=30)
    assert (motor.egu, motor.limits) == ("mm", (-20.0, 20.0))
    documents = Documents()
    sim.control("clear")
    assert RE(scan([], motor, -2, 2, 5), documents).exit_status == "success"
    events = documents.of("event")
    assert len(events) == 5
    for index, event in enumerate(events):
        assert abs(event["data"]["slit"] - (index - 2)) <= TOLERANCE
    assert [counts for _, counts in moves(sim)] == [1000 * (index - 2) for index in range(5)]
    (descriptor,) = documents.of("descriptor")
    assert descriptor["data_keys"]["slit"]["units"] == "mm"
    motor.destroy()
