"""`pip install ./python`, offline, into a throwaway virtual environment: the
installed package carries the built library and needs the source tree no more."""
from __future__ import annotations

import os
import subprocess
import sys
import venv

from conftest import BUILD, ROOT


def test_the_installed_package_lists_devices_and_drives_a_controller_with_its_own_library(tmp_path, sim):
    environment_dir = tmp_path / "venv"
    venv.create(environment_dir, with_pip=True)
    python = environment_dir / "bin" / "python3"
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DCAXIS_LIBRARY", "PYTHONPATH", "PIP_INDEX_URL")}
    # The wheel takes the library the tests use; without the variable it would take build/native's.
    environment.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                       DCAXIS_LIBRARY=str(BUILD / "libdcaxis.so"))
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(ROOT / "python")], env=environment, check=True,
                   cwd=tmp_path)
    del environment["DCAXIS_LIBRARY"]
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    script = ("import dcaxis; print(dcaxis.list_devices()); print(dcaxis.library_path()); "
              f"print(dcaxis.Controller({sim.path!r}).status().state); print(dcaxis.__version__)")
    out = subprocess.run([str(python), "-c", script], env=environment, cwd=outside, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out[0].startswith("[") and out[0].endswith("]")
    assert out[1].startswith(str(environment_dir)) and out[1].endswith("/dcaxis/libdcaxis.so")
    assert out[2] == "2"
    version = (ROOT / "include" / "dcaxis_version.h").read_text().split('DCAXIS_VERSION_STRING "')[1].split('"')[0]
    assert out[3] == version
