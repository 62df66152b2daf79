"""Backs up every settings group of a controller to a file, or restores them
from one and saves them in the controller's store.

usage: settings.py PORT backup FILE | settings.py PORT restore FILE

The file is a small JSON object of this example's own: one group per line,
each an array of its values in the order of the record's fields. The C, C++
and Python examples read each other's files.
"""
import dataclasses
import json
import sys
from typing import Any, Dict, List

import dcaxis

# group name: its record (None for the single value of pwm_freq)
GROUPS: Dict[str, Any] = {
    "calibration_coeffs": dcaxis.CalibrationCoeffs,
    "pwm_freq": None,
    "feedback_settings": dcaxis.FeedbackSettings,
    "move_settings": dcaxis.MoveSettings,
    "engine_settings": dcaxis.EngineSettings,
    "secure_settings": dcaxis.SecureSettings,
    "edges_settings": dcaxis.EdgesSettings,
    "pid_settings": dcaxis.PidSettings,
    "sync_settings": dcaxis.SyncSettings,
    "home_settings": dcaxis.HomeSettings,
}


def flat(value: Any) -> List[int]:
    if isinstance(value, int):
        return [value]
    if isinstance(value, dcaxis.CalibrationCoeffs):
        return list(value.coeffs_a + value.coeffs_b)
    return list(dataclasses.astuple(value))


def backup(controller: dcaxis.Controller, path: str) -> None:
    groups = {name: flat(getattr(controller, name)()) for name in GROUPS}
    lines = [f'  "{name}": {json.dumps(values)}' for name, values in groups.items()]
    with open(path, "w") as file:
        file.write("{\n" + ",\n".join(lines) + "\n}\n")
    print(f"backed up {len(groups)} groups to {path}")


def restore(controller: dcaxis.Controller, path: str) -> None:
    with open(path) as file:
        saved = json.load(file)
    records: Dict[str, Any] = {}
    for name, record in GROUPS.items():  # check the whole file before writing anything
        values = saved[name]
        if record is None:
            records[name] = values[0]
        elif record is dcaxis.CalibrationCoeffs:
            records[name] = record(tuple(values[:6]), tuple(values[6:]))
        else:
            records[name] = record(*values)
    for name, value in records.items():
        getattr(controller, f"set_{name}")(value)
    controller.save_settings()
    print(f"restored {len(records)} groups from {path} and saved them")


def main() -> int:
    if len(sys.argv) != 4 or sys.argv[2] not in ("backup", "restore"):
        print(__doc__, file=sys.stderr)
        return 1
    with dcaxis.Controller(sys.argv[1]) as controller:
        (backup if sys.argv[2] == "backup" else restore)(controller, sys.argv[3])
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (dcaxis.DcaxisError, OSError, KeyError, TypeError, ValueError) as error:
        print(f"settings: {error!r}", file=sys.stderr)
        sys.exit(2)
