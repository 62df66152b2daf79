"""`pip install ./python`, offline, into a throwaway virtual environment: the
installed package carries the built libraries and needs the source tree no
more; and the backend's source distribution, itself installable offline."""
from __future__ import annotations

import email
import os
import subprocess
import sys
import tarfile
import venv
import zipfile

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
              f"print(dcaxis.Controller({sim.path!r}).status().state); print(dcaxis.__version__); "
              "from dcaxis import _library; print(_library.find())")
    out = subprocess.run([str(python), "-c", script], env=environment, cwd=outside, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out[0].startswith("[") and out[0].endswith("]")
    assert out[1].startswith(str(environment_dir)) and out[1].endswith("/dcaxis/libdcaxis-core.so")
    assert out[4].startswith(str(environment_dir)) and out[4].endswith("/dcaxis/libdcaxis.so")
    assert out[2] == "2"
    version = (ROOT / "include" / "dcaxis_version.h").read_text().split('DCAXIS_VERSION_STRING "')[1].split('"')[0]
    assert out[3] == version


def pyproject_project() -> dict:
    sys.path.insert(0, str(ROOT / "python" / "build_backend"))
    try:
        import dcaxis_backend
        return dcaxis_backend.project()
    finally:
        sys.path.pop(0)


def test_the_source_distribution_installs_offline_with_the_metadata_of_pyproject(tmp_path):
    environment_dir = tmp_path / "venv"
    venv.create(environment_dir, with_pip=True)
    python = environment_dir / "bin" / "python3"
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DCAXIS_LIBRARY", "DCAXIS_CORE_LIBRARY", "PYTHONPATH", "PIP_INDEX_URL")}
    environment.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1", DCAXIS_BUNDLE="0")
    # The mandatory hooks, called as a front end calls them, in a process of their own.
    hooks = ("import sys, dcaxis_backend as b; "
             f"print(b.build_sdist({str(tmp_path)!r})); print(b.build_wheel({str(tmp_path)!r}))")
    sdist_name, wheel_name = subprocess.run(
        [sys.executable, "-c", hooks], env={**environment, "PYTHONPATH": str(ROOT / "python" / "build_backend")},
        capture_output=True, text=True, check=True, cwd=tmp_path).stdout.split()
    with tarfile.open(tmp_path / sdist_name) as sdist:
        names = sdist.getnames()
    base = sdist_name[:-len(".tar.gz")]
    assert {f"{base}/pyproject.toml", f"{base}/PKG-INFO", f"{base}/build_backend/dcaxis_backend.py",
            f"{base}/dcaxis/controller.py"} <= set(names)
    assert not [name for name in names if "__pycache__" in name or name.endswith(".so")]
    meta = pyproject_project()
    with zipfile.ZipFile(tmp_path / wheel_name) as wheel:
        metadata = email.message_from_bytes(wheel.read(f"{base}.dist-info/METADATA"))
    assert (metadata["Name"], metadata["Summary"], metadata["Requires-Python"]) == \
        (meta["name"], meta["description"], meta["requires-python"])
    # pip builds the wheel from the unpacked sdist, away from the source tree.
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(tmp_path / sdist_name)], env=environment,
                   check=True, cwd=tmp_path)
    version = subprocess.run([str(python), "-c", "import dcaxis; print(dcaxis.__version__)"], env=environment,
                             capture_output=True, text=True, check=True, cwd=tmp_path).stdout.strip()
    assert f"{meta['name']}-{version}" == base
