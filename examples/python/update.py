"""Writes a firmware image (TI-TXT text) to the controller through its boot loader.

usage: update.py PORT IMAGE
"""
import sys

import dcaxis


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 1
    with dcaxis.Controller(sys.argv[1]) as controller:
        # Every other call of the library waits while this runs: 500 ms per section and more.
        controller.update_firmware(sys.argv[2])
        print(f"firmware written from {sys.argv[2]}")
        present = controller.has_firmware()
        print(f"firmware present: {'yes' if present else 'no'}")
    return 0 if present else 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (dcaxis.DcaxisError, OSError) as error:
        print(error, file=sys.stderr)
        sys.exit(2)
