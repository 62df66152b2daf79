"""dcaxis-tango's figures, each against a baseline measured in the same run:

- a Position read through TANGO (client, DataBaseds-registered server, the
  adapter, the library) against a direct status read by the Python package on
  the same virtual controller;
- change events on Position delivered per second and per device for 32
  devices of one server polled at 20 Hz, against one device alone, and
  against the poll rate itself (target: every device at its rate).

Usage: /usr/bin/python3 bench/tango_bench.py BUILD [--quick]   (run it inside the isolated namespace)
"""
from __future__ import annotations

import os
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "tango"), str(ROOT / "python")]
if len(sys.argv) > 1 and not sys.argv[1].startswith("--"):
    # The build the simulators, the servers and the bindings all take theirs from.
    os.environ["DCAXIS_BUILD"] = str(Path(sys.argv[1]).resolve())

import tango_site  # noqa: E402

QUICK = "--quick" in sys.argv
READS = 300 if QUICK else 2000
WINDOW = 3.0 if QUICK else 10.0
RATE = 20.0


def line(figure: str, value: float, target: str, met: bool, against: str) -> bool:
    verdict = "-     " if not target else ("met   " if met else "MISSED")
    print(f"{figure:<50}{value:>8.3f}x {target:>8}  {verdict} {against}", flush=True)
    return met or not target


def read_figures(site: tango_site.Site) -> bool:
    import dcaxis
    import tango

    simulator = site.simulator("read", 1)
    with dcaxis.Controller(simulator.paths[0]) as controller:
        for _ in range(50):
            controller.status()
        began = time.perf_counter()
        for _ in range(READS):
            controller.status().status3
        direct = (time.perf_counter() - began) / READS
    server = site.add_server("read", [f"{site.folder}/read-0"])
    server.start()
    device = tango.DeviceProxy(server.devices[0])
    while device.state() != tango.DevState.ON:
        time.sleep(0.05)
    for _ in range(50):
        device.read_attribute("Position")
    began = time.perf_counter()
    for _ in range(READS):
        device.read_attribute("Position").value
    through = (time.perf_counter() - began) / READS
    server.stop()
    print(f"  direct status read {direct * 1e6:.1f} us, Position through TANGO {through * 1e6:.1f} us")
    return line("tango: Position read / direct status read", through / direct, "", True,
                "the same controller, the Python package")


def event_rates(site: tango_site.Site, name: str, count: int) -> list:
    import tango

    simulator = site.simulator(name, count)
    server = site.add_server(name, [f"{site.folder}/{name}-{i}" for i in range(count)],
                             {"PollPeriod": str(int(1000 / RATE))})
    server.start()
    devices = [tango.DeviceProxy(device) for device in server.devices]
    counts = [0] * count
    counting = threading.Event()

    def counter(index: int):
        def take(event) -> None:
            if counting.is_set() and not event.err:
                counts[index] += 1
        return take

    for device in devices:
        while device.state() != tango.DevState.ON:
            time.sleep(0.05)
        device.write_attribute("Velocity", 100)
        device.Right()  # runs until Stop: a new position at every poll
    subscriptions = [(device, device.subscribe_event("Position", tango.EventType.CHANGE_EVENT, counter(i)))
                     for i, device in enumerate(devices)]
    counting.set()
    began = time.monotonic()
    time.sleep(WINDOW)  # the measuring window itself
    counting.clear()
    elapsed = time.monotonic() - began
    for device, number in subscriptions:
        device.unsubscribe_event(number)
        device.Stop()
    server.stop()
    simulator.stop()
    return [c / elapsed for c in counts]


def event_figures(site: tango_site.Site) -> bool:
    one = event_rates(site, "one", 1)
    many = event_rates(site, "many", 32)
    print(f"  1 device: {one[0]:.1f} events/s; 32 devices: {sum(many):.0f} events/s in all, "
          f"{min(many):.1f} to {max(many):.1f} per device (poll {RATE:.0f} Hz)")
    ok = line("tango: events/s per device, 32 devices / 1 device", (sum(many) / 32) / one[0], ">=0.95",
              (sum(many) / 32) / one[0] >= 0.95, "one device alone in its server")
    return line("tango: slowest of 32 devices / poll rate", min(many) / RATE, ">=0.95", min(many) / RATE >= 0.95,
                f"{RATE:.0f} polls/s each") and ok


def main() -> int:
    site = tango_site.Site(tango_site.BUILD / "tango" / "bench-logs")
    try:
        site.start()
        ok = read_figures(site)
        ok = event_figures(site) and ok
    finally:
        site.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
