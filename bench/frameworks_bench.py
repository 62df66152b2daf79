"""The lab frameworks' figures, each against a baseline measured in the same run:

- an ophyd read() of the axis against a direct status read by the package,
  on the same controller (target <= 1.3x);
- a bluesky scan of 100 points against the same moves in a plain loop, each
  waiting for the profile's arrived test at the same poll (target <= 1.1x wall);
- RBV monitors of 32 dcaxis-epics records polled at 20 Hz, delivered per
  second and per axis against that rate (target >= 0.98 for the slowest axis);
- the start skew of two axes in one mv: the time between the two controllers
  receiving their moves, by the virtual controllers' own clock (median < 2 ms).

Usage: build/deps/python/frameworks/bin/python bench/frameworks_bench.py BUILD [--quick]
"""
from __future__ import annotations

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Any, List

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "support"), str(ROOT / "tests" / "frameworks")]
if len(sys.argv) > 1 and not sys.argv[1].startswith("--"):
    os.environ["DCAXIS_BUILD"] = str(Path(sys.argv[1]).resolve())

QUICK = "--quick" in sys.argv
READS = 300 if QUICK else 2000
POINTS = 100
WINDOW = 3.0 if QUICK else 10.0
RATE = 20.0
SKEWS = 10 if QUICK else 40


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.1", 0))
        return int(udp.getsockname()[1])


os.environ.update(EPICS_CA_ADDR_LIST="127.0.0.1", EPICS_CA_AUTO_ADDR_LIST="NO",
                  EPICS_CA_SERVER_PORT=str(free_port()), EPICS_CA_REPEATER_PORT=str(free_port()),
                  EPICS_CAS_INTF_ADDR_LIST="127.0.0.1", EPICS_CAS_BEACON_ADDR_LIST="127.0.0.1",
                  EPICS_CAS_AUTO_BEACON_ADDR_LIST="NO", EPICS_CA_MAX_ARRAY_BYTES="100000")

from conftest import SLIT  # noqa: E402
from virtual_controllers import Simulator  # noqa: E402

PROFILE = Path(tempfile.mkdtemp(prefix="dcaxis-bench-")) / "slit.toml"
PROFILE.write_text(SLIT)


def line(figure: str, value: float, target: str, met: bool, against: str) -> bool:
    verdict = "-     " if not target else ("met   " if met else "MISSED")
    print(f"{figure:<50}{value:>8.3f}x {target:>8}  {verdict} {against}", flush=True)
    return met or not target


def read_figure() -> bool:
    from dcaxis.ophyd import DcaxisMotor

    with Simulator() as sim, DcaxisMotor(sim.path, name="slit", profile=PROFILE, poll=3600) as motor:
        controller = motor.axis.controller
        for _ in range(50):
            controller.status()
            motor.read()
        began = time.perf_counter()
        for _ in range(READS):
            controller.status()
        direct = (time.perf_counter() - began) / READS
        began = time.perf_counter()
        for _ in range(READS):
            motor.read()
        through = (time.perf_counter() - began) / READS
    print(f"  direct status read {direct * 1e6:.1f} us, ophyd read() {through * 1e6:.1f} us")
    return line("ophyd: read() / direct status read", through / direct, "<= 1.3", through / direct <= 1.3,
                "the same controller, the Python package")


def scan_figure() -> bool:
    from bluesky import RunEngine
    from bluesky.plans import scan

    import dcaxis
    from dcaxis.ophyd import DcaxisMotor

    poll = 0.02
    targets = [round(index * 0.1, 3) for index in range(POINTS)]
    with Simulator() as sim:
        with dcaxis.Controller(sim.path, profile=PROFILE) as controller:
            controller.move_to(0.0)
            controller.wait_until_arrived(0.0, poll=poll)
            began = time.perf_counter()
            for target in targets:
                controller.move_to(target)
                controller.wait_until_arrived(target, poll=poll)
                controller.position
            plain = time.perf_counter() - began
        RE = RunEngine({})
        with DcaxisMotor(sim.path, name="slit", profile=PROFILE, poll=poll) as motor:
            RE(scan([], motor, 0.0, 0.0, 1))
            began = time.perf_counter()
            RE(scan([], motor, targets[0], targets[-1], POINTS))
            scanned = time.perf_counter() - began
    print(f"  {POINTS} points: plain loop {plain:.2f} s, bluesky scan {scanned:.2f} s")
    return line("bluesky: scan of 100 points / plain loop", scanned / plain, "<= 1.1", scanned / plain <= 1.1,
                "the same moves, the same poll")


def monitor_figure() -> bool:
    import epics

    count = 32
    with Simulator(count=count) as sim:
        prefix = f"B{uuid.uuid4().hex[:8]}"
        names = [f"a{index}" for index in range(count)]
        command = [sys.executable, "-m", "dcaxis.epics", "--prefix", prefix, "--poll", str(1.0 / RATE)]
        command += [f"--profile={name}={PROFILE}" for name in names]
        command += [f"{name}={path}" for name, path in zip(names, sim.paths)]
        repeater = subprocess.Popen([sys.executable, "-c", "from caproto.commandline.repeater import main; main()"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = subprocess.Popen(command, env=dict(os.environ, PYTHONPATH=str(ROOT / "python")),
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout is not None
            server.stdout.readline()
            for name in names:
                while epics.caget(f"{prefix}:{name}.DESC", timeout=1.0) != name:
                    time.sleep(0.05)
            # Every axis moves slowly all through the window, so that each poll has a new RBV.
            for name in names:
                epics.caput(f"{prefix}:{name}.VELO", 10, wait=True)
                epics.caput(f"{prefix}:{name}.VAL", 19.0, wait=True)
            counts = [0] * count
            counting = [False]

            def counter(index: int) -> Any:
                def seen(**_: Any) -> None:
                    if counting[0]:
                        counts[index] += 1
                return seen

            monitors = [epics.PV(f"{prefix}:{name}.RBV", callback=counter(index), auto_monitor=True)
                        for index, name in enumerate(names)]
            time.sleep(1.0)  # the monitors' first updates are in
            counting[0] = True
            time.sleep(WINDOW)
            counting[0] = False
            for monitor in monitors:
                monitor.clear_callbacks()
        finally:
            server.terminate()
            server.wait(timeout=30)
            repeater.terminate()
            repeater.wait(timeout=30)
    rates = [seen / WINDOW for seen in counts]
    slowest = min(rates) / RATE
    print(f"  RBV updates per second and axis: slowest {min(rates):.2f}, median {statistics.median(rates):.2f}")
    return line("epics: RBV monitors, 32 axes at 20 Hz, slowest", slowest, ">= 0.98", slowest >= 0.98,
                "the poll rate")


def skew_figure() -> bool:
    from bluesky import RunEngine
    from bluesky.plan_stubs import mv

    from dcaxis.ophyd import DcaxisMotor

    skews: List[float] = []
    with Simulator(count=2) as sim:
        RE = RunEngine({})
        with DcaxisMotor(sim.paths[0], name="a", profile=PROFILE, poll=3600) as a, \
                DcaxisMotor(sim.paths[1], name="b", profile=PROFILE, poll=3600) as b:
            for index in range(SKEWS):
                target = 0.5 if index % 2 == 0 else 0.0
                # The status reads of the arrived test follow the moves: the first request
                # each controller receives after this is its move.
                before = [len(sim.frames(controller)) for controller in (0, 1)]
                answered = [len(sim.control("intervals", controller).split()) for controller in (0, 1)]
                a._poll, b._poll = 0.02, 0.02
                RE(mv(a, target, b, -target))
                a._poll, b._poll = 3600, 3600
                starts = []
                for controller in (0, 1):
                    frame = sim.frames(controller)[before[controller]].replace(" ", "")
                    assert bytes.fromhex(frame)[:4] == b"move", frame
                    received = sim.control("intervals", controller).split()[answered[controller]].split("-")[0]
                    starts.append(int(received) / 1e6)
                skews.append(abs(starts[1] - starts[0]))
    median = statistics.median(skews)
    print(f"  start skew of two axes in one mv: median {median * 1e3:.3f} ms, largest {max(skews) * 1e3:.3f} ms")
    return line("bluesky: mv of two axes, start skew (ms)", median * 1e3, "< 2", median * 1e3 < 2.0,
                "the controllers' receipt of their moves")


def main() -> int:
    met = True
    for figure in (read_figure, scan_figure, monitor_figure, skew_figure):
        met = figure() and met
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
