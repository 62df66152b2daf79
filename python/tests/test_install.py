"""The package as pip builds and installs it, into throwaway virtual
environments with no index (scikit-build-core from the tree's wheelhouse):
from the source folder and from its source distribution, each building both
libraries from source into the package, which then needs the tree no more;
and the package's typing as mypy --strict sees it."""
from __future__ import annotations

import email
import subprocess
import sys
import tarfile
import tomllib

import installed_package  # tests/support, which conftest puts on the path
from conftest import ROOT

PYPROJECT = tomllib.loads((ROOT / "python" / "pyproject.toml").read_text())["project"]


def check_installed(environment_dir, sim, elsewhere):
    """The installed package drives the controller with the libraries inside it alone."""
    python = environment_dir / "bin" / "python"
    assert installed_package.installed_libraries(environment_dir) == [
        f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages/dcaxis/{name}"
        for name in ("libdcaxis-core.so", "libdcaxis.so")]
    done = installed_package.drive(python, sim.path, elsewhere)
    package_dir = environment_dir / f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages/dcaxis"
    assert done["package"] == str(package_dir / "__init__.py")
    assert (done["core"], done["facade"]) == (str(package_dir / "libdcaxis-core.so"), str(package_dir / "libdcaxis.so"))
    assert done["loaded"] == [str(package_dir / "libdcaxis-core.so")]  # the core alone, the venv's
    assert (done["position"], done["speed"]) == (done["target"], 0)
    assert done["state"] in (1, 2, 3)
    assert done["version"] == installed_package.version_of_header()


def source_files():
    return {path for path in (ROOT / "python").rglob("*") if "__pycache__" not in path.parts}


def test_pip_install_of_the_source_folder_builds_the_libraries_into_the_package(tmp_path, sim):
    environment_dir = tmp_path / "venv"
    python = installed_package.fresh_venv(environment_dir)
    before = source_files()
    installed_package.pip_install(python, str(ROOT / "python"), cwd=tmp_path)
    assert source_files() == before  # built in place, and nothing of the build left there
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    check_installed(environment_dir, sim, elsewhere)


def test_the_source_distribution_carries_the_library_sources_and_installs_with_pip(tmp_path, sim):
    done = subprocess.run([str(installed_package.TOOLS / "python"), "-m", "build", "--sdist", "--outdir",
                           str(tmp_path / "dist"), str(ROOT / "python")], env=installed_package.environment(),
                          capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    version = installed_package.version_of_header()
    sdist = tmp_path / "dist" / f"dcaxis-{version}.tar.gz"
    base = f"dcaxis-{version}"
    with tarfile.open(sdist) as archive:
        names = set(archive.getnames())
        metadata = email.message_from_bytes(archive.extractfile(f"{base}/PKG-INFO").read())  # type: ignore[union-attr]
    assert {f"{base}/pyproject.toml", f"{base}/CMakeLists.txt", f"{base}/dcaxis/controller.py",
            f"{base}/dcaxis/py.typed", f"{base}/library/CMakeLists.txt", f"{base}/library/include/dcaxis_version.h",
            f"{base}/library/core/controller.cpp"} <= names
    assert not [name for name in names if "__pycache__" in name or name.endswith((".so", ".pyc", ".dll"))
                or "/tests/" in name or name == f"{base}/dcaxis/_version.py"]
    assert (metadata["Name"], metadata["Version"], metadata["Summary"], metadata["Requires-Python"]) == \
        (PYPROJECT["name"], version, PYPROJECT["description"], PYPROJECT["requires-python"])

    # pip unpacks it away from the tree and builds the libraries from its own copy.
    environment_dir = tmp_path / "venv"
    python = installed_package.fresh_venv(environment_dir)
    installed_package.pip_install(python, str(sdist), cwd=tmp_path)
    check_installed(environment_dir, sim, tmp_path)


def test_mypy_strict_finds_nothing_to_say_of_the_package(tmp_path):
    # The lab frameworks' modules are checked against the frameworks themselves, as scripts/setup.sh installs them.
    frameworks = installed_package.PYTHON_DEPS / "frameworks" / "bin" / "python"
    done = subprocess.run([str(installed_package.TOOLS / "mypy"), "--strict", "--cache-dir", str(tmp_path / "cache"),
                           "--python-executable", str(frameworks), str(ROOT / "python" / "dcaxis")], capture_output=True, text=True, cwd=tmp_path,
                          env=installed_package.environment(), timeout=600)
    assert done.returncode == 0 and done.stdout.startswith("Success: no issues found"), done.stdout + done.stderr

