"""The Python package as pip installs it, for the suites that check it
(python/tests/test_install.py, tests/packaging/test_wheels.py): a fresh
virtual environment of Debian's python3, pip with no index (what it builds
takes scikit-build-core from the wheelhouse scripts/setup.sh fetched, as
scripts/python-constraints.txt pins it), and a run of the installed package
that drives a virtual controller from outside the source tree.
"""
from __future__ import annotations

import json
import os
import subprocess
import venv
from pathlib import Path
from typing import Any, Dict, List

ROOT = Path(__file__).resolve().parents[2]
PYTHON_DEPS = ROOT / "build" / "deps" / "python"
WHEELHOUSE = PYTHON_DEPS / "wheelhouse"
TOOLS = PYTHON_DEPS / "tools" / "bin"
CONSTRAINTS = ROOT / "scripts" / "python-constraints.txt"


def version_of_header() -> str:
    """The library's version from the three numbers of include/dcaxis_version.h."""
    text = (ROOT / "include" / "dcaxis_version.h").read_text()
    numbers = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        line = next(line for line in text.splitlines() if line.startswith(f"#define DCAXIS_VERSION_{part} "))
        numbers.append(line.split()[2])
    return ".".join(numbers)


def environment(**more: str) -> Dict[str, str]:
    """The environment of a user's shell: none of the bindings' variables nor
    the tree on the path, pip offline with the wheelhouse."""
    assert WHEELHOUSE.is_dir() and (TOOLS / "python").is_file(), "run scripts/setup.sh first"
    env = {key: value for key, value in os.environ.items()
           if key not in ("DCAXIS_LIBRARY", "DCAXIS_CORE_LIBRARY", "PYTHONPATH", "PYTHONHOME")
           and not key.startswith("PIP_")}
    env.update(PIP_NO_INDEX="1", PIP_FIND_LINKS=str(WHEELHOUSE), PIP_CONSTRAINT=str(CONSTRAINTS),
               PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONNOUSERSITE="1",
               CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("DCAXIS_JOBS", "2"))
    env.update(more)
    return env


def fresh_venv(directory: Path) -> Path:
    """A new virtual environment with pip; its python."""
    venv.create(directory, with_pip=True, clear=True)
    return directory / "bin" / "python"


def pip_install(python: Path, *what: str, cwd: Path) -> None:
    done = subprocess.run([str(python), "-m", "pip", "install", "-q", *what], env=environment(), cwd=cwd,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"pip install {' '.join(what)} failed:\n{done.stdout}\n{done.stderr}"


# Opens the controller, moves it and waits until the status says it is there,
# then tells which libraries the process loaded and the package's own view.
DRIVE = r"""
import json, sys, time
import dcaxis
from dcaxis import _library
target = 480
with dcaxis.Controller(sys.argv[1]) as controller:
    controller.move(target)
    deadline = time.monotonic() + 120
    status = controller.status()
    while not (status.status3 == target and status.status4 == 0) and time.monotonic() < deadline:
        time.sleep(0.02)
        status = controller.status()
core = dcaxis.library_path()
facade = str(_library.find(_library.FACADE))
maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if "/libdcaxis" in line})
print(json.dumps({"package": dcaxis.__file__, "version": dcaxis.__version__, "core": core, "facade": facade,
                  "loaded": maps, "state": status.state, "position": status.status3, "speed": status.status4,
                  "target": target}))
"""


def drive(python: Path, port: str, cwd: Path) -> Dict[str, Any]:
    """What the installed package did with the controller on ``port`` (see DRIVE)."""
    done = subprocess.run([str(python), "-c", DRIVE, port], env=environment(), cwd=cwd, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"the installed package failed:\n{done.stdout}\n{done.stderr}"
    result: Dict[str, Any] = json.loads(done.stdout.splitlines()[-1])
    return result


def installed_libraries(environment_dir: Path) -> List[str]:
    """The package's library files inside the virtual environment."""
    return sorted(str(path.relative_to(environment_dir)) for path in environment_dir.rglob("dcaxis/lib*.so*"))
