"""Finds a controller and prints its identity and status.

usage: identity.py [PORT]   (without PORT: the first port with a controller of this make)
"""
import sys

import dcaxis


def main() -> int:
    if len(sys.argv) > 1:
        port = sys.argv[1]
    else:
        found = dcaxis.list_devices(probe=True)  # only ports where a controller of this make answers
        if not found:
            print("no controller found", file=sys.stderr)
            return 3
        port = found[0]
    with dcaxis.Controller(port) as controller:
        information = controller.device_information()
        status = controller.status()
        print(f"controller {port}")
        print(f"manufacturer {information.manufacturer}, model {information.short_text} {information.long_text}")
        print(f"firmware {controller.firmware_version()}, serial number {controller.serial_number()}")
        print(f"state {status.state}, position {status.status3}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except dcaxis.DcaxisError as error:
        print(error, file=sys.stderr)
        sys.exit(2)
