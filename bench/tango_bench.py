"""dcaxis-tango's figures, each against a baseline measured in the same run:

- a Position read through TANGO (client, DataBaseds-registered server, the
  adapter, the library) against a direct status read by the Python package on
  the same virtual controller;
- change events on Position delivered per second and per device for 32
  devices of one server polled at 20 Hz, against one device alone, and
  against the poll rate itself (target: every device at its rate);
- a Stop on a controller at the line's real pace while 20 other clients read
  Position as fast as they can, against the same Stop with nobody reading
  (and how many frames went out between the Stop's call and its "stop").

Usage: /usr/bin/python3 bench/tango_bench.py BUILD [--quick]   (run it inside the isolated namespace)
"""
from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "tango"), str(ROOT / "python")]
# Twenty clients of one process each with a connection of their own, as twenty programs would have.
os.environ.setdefault("ORBmaxGIOPConnectionPerServer", "64")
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


STOPS = 20 if QUICK else 100
POLL_S = 0.05  # the devices' default PollPeriod
READERS = 20
STOP_FRAME = "73 74 6f 70"


# Clients that read Position in threads of their own until their standard input closes; "reading"
# once each has read five times, then, at the end, how many reads they made.
READER = """
import os, sys, threading, tango
os.environ.setdefault("ORBmaxGIOPConnectionPerServer", "64")
name, count = sys.argv[1], int(sys.argv[2])
ending, reads, under_way = threading.Event(), [0] * count, threading.Barrier(count + 1)
def read(index):
    proxy = tango.DeviceProxy(name)
    while not ending.is_set():
        try:
            proxy.read_attribute("Position")
        except tango.DevFailed:
            pass
        reads[index] += 1
        if reads[index] == 5:
            under_way.wait()
threads = [threading.Thread(target=read, args=(i,)) for i in range(count)]
for thread in threads:
    thread.start()
under_way.wait()
print("reading", flush=True)
sys.stdin.read()
ending.set()
for thread in threads:
    thread.join()
print(sum(reads), flush=True)
"""


def stop_times(device, simulator) -> tuple:
    """The median time of a Stop, the most frames any Stop let go before its own "stop", and the
    Stops that failed."""
    import tango

    times, ahead, failed = [], 0, 0
    for _ in range(STOPS):
        # An operator's Stop comes long after the last command: the poll has read since.
        time.sleep(2 * POLL_S)
        simulator.control("clear")
        began = time.perf_counter()
        try:
            device.Stop()
        except tango.DevFailed as error:
            failed += 1
            print(f"  a Stop failed: {error.args[0].desc}")
        times.append(time.perf_counter() - began)
        sent = [frame[:11].lower() for frame in simulator.frames()]
        ahead = max(ahead, sent.index(STOP_FRAME) if STOP_FRAME in sent else len(sent))
    times.sort()
    return times[len(times) // 2], ahead, failed


def stop_figures(site: tango_site.Site) -> bool:
    import tango

    simulator = site.simulator("stop", 1, turnaround_us=0)
    server = site.add_server("stop", [f"{site.folder}/stop-0"])
    server.start()
    device = tango.DeviceProxy(server.devices[0])
    while device.state() != tango.DevState.ON:
        time.sleep(0.05)
    alone, alone_ahead, alone_failed = stop_times(device, simulator)
    # The readers in a process of their own, as other programs are: in this one they would take
    # the interpreter's lock from the Stop being timed.
    readers = subprocess.Popen([sys.executable, "-c", READER, server.devices[0], str(READERS)],
                               env=site.environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert readers.stdout and readers.stdin
    assert readers.stdout.readline().strip() == "reading", "the readers did not start"
    crowded, crowded_ahead, crowded_failed = stop_times(device, simulator)
    readers.stdin.close()
    reads = int(readers.stdout.readline())
    readers.wait(60)
    server.stop()
    simulator.stop()
    print(f"  Stop alone {alone * 1e3:.2f} ms ({alone_ahead} frames ahead at most), with {READERS} Position "
          f"readers {crowded * 1e3:.2f} ms ({crowded_ahead} frames ahead at most; {reads} reads), paced line")
    ratio = crowded / alone
    failed = alone_failed + crowded_failed
    if failed:
        print(f"  {failed} of {2 * STOPS} Stops failed")
    return line(f"tango: Stop with {READERS} readers / Stop alone", ratio, "<=3", ratio <= 3 and not failed,
                "the same paced controller, nobody reading")


def main() -> int:
    site = tango_site.Site(tango_site.BUILD / "tango" / "bench-logs")
    try:
        site.start()
        ok = read_figures(site)
        ok = event_figures(site) and ok
        ok = stop_figures(site) and ok
    finally:
        site.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
