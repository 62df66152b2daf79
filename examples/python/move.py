"""Moves the axis to a position and waits until the move has ended.

usage: move.py PORT POSITION
"""
import sys
import time

import dcaxis


def move_and_wait(controller: dcaxis.Controller, target: int, timeout: float = 30.0) -> dcaxis.Status:
    # move() returns once the controller has taken the command; the status
    # record tells when the axis is there: status3 is the position, status4 the speed.
    controller.move(target)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = controller.status()
        if status.status3 == target and status.status4 == 0:
            return status
        time.sleep(0.05)
    controller.stop()
    raise TimeoutError(f"the move to {target} did not end within {timeout} s")


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 1
    target = int(sys.argv[2], 0)
    with dcaxis.Controller(sys.argv[1]) as controller:
        print(f"moving to {target}")
        status = move_and_wait(controller, target)
        print(f"stopped at {status.status3}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (dcaxis.DcaxisError, TimeoutError) as error:
        print(error, file=sys.stderr)
        sys.exit(2)
