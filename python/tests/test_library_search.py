"""Where the bindings find the shared library, and what they say when they do not."""
from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import dcaxis
from dcaxis import _library

from conftest import BUILD, ROOT

# The system's own search is left out: what another program installs on the
# machine meanwhile (a package check) must not decide these cases.
NO_SYSTEM_SEARCH = "import ctypes.util; ctypes.util.find_library = lambda name: None\n"

PROBE = NO_SYSTEM_SEARCH + """
import dcaxis
try:
    dcaxis.native.library()
except dcaxis.LibraryNotFoundError as error:
    print("not found:", error)
else:
    maps = open("/proc/self/maps").read().split()
    print(sorted({word for word in maps if word.endswith("libdcaxis.so")}))
"""


@pytest.fixture
def tree(tmp_path):
    """A source tree of the package, with a library in each place it is looked for."""
    shutil.copytree(ROOT / "python" / "dcaxis", tmp_path / "python" / "dcaxis",
                    ignore=shutil.ignore_patterns("__pycache__", "libdcaxis.so", "_version.py"))
    places = {
        "package": tmp_path / "python" / "dcaxis" / "libdcaxis.so",
        "build": tmp_path / "build" / "native" / "libdcaxis.so",
        "variable": tmp_path / "elsewhere" / "libdcaxis.so",
    }
    for path in places.values():
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(BUILD / "libdcaxis.so", path)
    return tmp_path, places


def loaded(root: Path, variable: str = None) -> str:
    environment = {key: value for key, value in os.environ.items() if key != "DCAXIS_LIBRARY"}
    environment["PYTHONPATH"] = str(root / "python")
    if variable is not None:
        environment["DCAXIS_LIBRARY"] = variable
    return subprocess.run([sys.executable, "-c", PROBE], env=environment, capture_output=True, text=True,
                          check=True, cwd=root).stdout.strip()


def test_the_variable_comes_first_as_a_file_or_a_folder(tree):
    root, places = tree
    assert loaded(root, str(places["variable"])) == str([str(places["variable"])])
    assert loaded(root, str(places["variable"].parent)) == str([str(places["variable"])])


def test_a_variable_naming_no_library_is_an_error_not_a_fall_back(tree):
    root, places = tree
    missing = str(root / "nowhere" / "libdcaxis.so")
    assert loaded(root, missing) == f"not found: DCAXIS_LIBRARY={missing}: no such library file"


def test_the_packages_copy_comes_before_the_build_tree(tree):
    root, places = tree
    assert loaded(root) == str([str(places["package"])])
    places["package"].unlink()
    assert loaded(root) == str([str(places["build"])])


def test_no_library_anywhere_says_where_to_put_one(tree):
    root, places = tree
    places["package"].unlink()
    places["build"].unlink()
    out = loaded(root)
    assert out.startswith("not found: no libdcaxis.so: set DCAXIS_LIBRARY")


def fake_dll(path: Path, machine: int) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    header = bytearray(0x40)
    header[:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    path.write_bytes(bytes(header) + b"PE\0\0" + struct.pack("<H", machine) + bytes(16))
    return path


@pytest.fixture
def windows(tmp_path, monkeypatch):
    """The search as it runs on Windows, in a tree of fake DLLs."""
    monkeypatch.delenv("DCAXIS_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "WINDOWS", True)
    monkeypatch.setattr(_library, "FILE_NAME", "dcaxis.dll")
    monkeypatch.setattr(_library, "PACKAGE_DIR", tmp_path / "python" / "dcaxis")
    monkeypatch.setattr(_library.ctypes.util, "find_library", lambda name: None)
    return tmp_path


@pytest.mark.parametrize("bits,expected", [(32, "python/dcaxis/x86/dcaxis.dll"),
                                           (64, "python/dcaxis/x64/dcaxis.dll")])
def test_on_windows_a_package_carrying_both_dlls_gives_the_pythons_bitness(windows, monkeypatch, bits, expected):
    fake_dll(windows / "python" / "dcaxis" / "x86" / "dcaxis.dll", 0x014C)
    fake_dll(windows / "python" / "dcaxis" / "x64" / "dcaxis.dll", 0x8664)
    fake_dll(windows / "build" / "windows" / "bin" / "dcaxis.dll", 0x014C)
    monkeypatch.setattr(_library, "PROCESS_BITS", bits)
    assert _library.find() == windows / expected


@pytest.mark.parametrize("bits,expected", [(32, "build/windows/bin/dcaxis.dll"),
                                           (64, "build/windows64/bin/dcaxis.dll")])
def test_on_windows_the_dll_of_the_pythons_bitness_is_taken(windows, monkeypatch, bits, expected):
    fake_dll(windows / "build" / "windows" / "bin" / "dcaxis.dll", 0x014C)
    fake_dll(windows / "build" / "windows64" / "bin" / "dcaxis.dll", 0x8664)
    monkeypatch.setattr(_library, "PROCESS_BITS", bits)
    assert _library.find() == windows / expected


def test_on_windows_a_dll_of_the_other_bitness_alone_is_named_in_the_error(windows, monkeypatch):
    only = fake_dll(windows / "build" / "windows" / "bin" / "dcaxis.dll", 0x014C)
    monkeypatch.setattr(_library, "PROCESS_BITS", 64)
    with pytest.raises(dcaxis.LibraryNotFoundError) as raised:
        _library.find()
    assert str(raised.value) == (f"only a dcaxis.dll of another bitness than this 64-bit Python was found: "
                                 f"{only} (32-bit)")


def test_on_windows_a_variable_naming_a_dll_of_the_other_bitness_is_an_error(windows, monkeypatch):
    other = fake_dll(windows / "dcaxis.dll", 0x8664)
    monkeypatch.setattr(_library, "PROCESS_BITS", 32)
    monkeypatch.setenv("DCAXIS_LIBRARY", str(other))
    with pytest.raises(dcaxis.LibraryNotFoundError, match="64-bit"):
        _library.find()


CORE_PROBE = NO_SYSTEM_SEARCH + """
import dcaxis
try:
    print(dcaxis.library_path())
except dcaxis.LibraryNotFoundError as error:
    print("not found:", error)
"""


def core_found(root: Path, **variables: str) -> str:
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DCAXIS_LIBRARY", "DCAXIS_CORE_LIBRARY")}
    environment.update(PYTHONPATH=str(root / "python"), **variables)
    return subprocess.run([sys.executable, "-c", CORE_PROBE], env=environment, capture_output=True, text=True,
                          check=True, cwd=root).stdout.strip()


def test_the_core_is_found_by_its_variable_beside_the_other_or_in_the_package_and_never_in_libdcaxis(tree):
    root, places = tree
    beside = places["variable"].parent / "libdcaxis-core.so"
    shutil.copyfile(BUILD / "libdcaxis-core.so", beside)
    assert core_found(root, DCAXIS_CORE_LIBRARY=str(beside)) == str(beside)
    assert core_found(root, DCAXIS_CORE_LIBRARY=str(beside.parent)) == str(beside)
    assert core_found(root, DCAXIS_LIBRARY=str(places["variable"])) == str(beside)
    versioned = places["variable"].parent / "libdcaxis.so.0"
    shutil.copyfile(BUILD / "libdcaxis.so", versioned)
    assert core_found(root, DCAXIS_LIBRARY=str(versioned)) == str(beside)
    shutil.copyfile(BUILD / "libdcaxis-core.so", beside.parent / "libdcaxis-core.so.0")
    assert core_found(root, DCAXIS_LIBRARY=str(versioned)) == str(beside.parent / "libdcaxis-core.so.0")
    beside.unlink()
    # libdcaxis exports the 50 functions alone: it never stands in for the core.
    assert core_found(root, DCAXIS_LIBRARY=str(places["variable"])) == (
        f"not found: DCAXIS_LIBRARY={places['variable']}: no libdcaxis-core.so beside it (libdcaxis.so exports "
        "the 50 functions alone; DCAXIS_CORE_LIBRARY names the core)")
    missing = root / "nowhere"
    assert core_found(root, DCAXIS_CORE_LIBRARY=str(missing)).startswith("not found: DCAXIS_CORE_LIBRARY=")
    # No core anywhere, the package's libdcaxis beside it: not found, rather than a library without the core.
    assert core_found(root).startswith("not found: no libdcaxis-core.so"), core_found(root)
    packaged = places["package"].parent / "libdcaxis-core.so"
    shutil.copyfile(BUILD / "libdcaxis-core.so", packaged)
    assert core_found(root) == str(packaged)


def test_a_controller_loads_the_core_alone(sim):
    # libdcaxis would bring the 50 functions' lock and their lines on standard error with it.
    script = ("import sys, dcaxis\n"
              "with dcaxis.Controller(sys.argv[1]) as controller:\n"
              "    controller.status()\n"
              "maps = open('/proc/self/maps').read().split()\n"
              "print('\\n'.join(sorted({word.rsplit('/', 1)[-1] for word in maps if '/libdcaxis' in word})))\n")
    environment = {**os.environ, "PYTHONPATH": str(ROOT / "python")}
    done = subprocess.run([sys.executable, "-c", script, sim.path], env=environment, capture_output=True, text=True,
                          check=True)
    mapped = done.stdout.split()
    assert mapped and all(name.startswith("libdcaxis-core.so") for name in mapped), mapped
    assert done.stderr == ""


# The system's search, as if the machine had the library installed there.
SYSTEM_PROBE = """
import ctypes.util, sys
ctypes.util.find_library = lambda name: sys.argv[1] + "/lib" + name + ".so.0"
import dcaxis
print(dcaxis.library_path())
"""


@pytest.mark.parametrize("variable,removed,expected", [
    (None, (), "package"),                                    # a wheel's copy before the system's
    ("DCAXIS_CORE_LIBRARY", (), "variable"),                  # a path named before both
    ("DCAXIS_LIBRARY", (), "variable"),                       # the core beside the file it names
    (None, ("package",), "build"),
    (None, ("package", "build"), "system"),
])
def test_the_core_comes_from_a_named_path_then_the_package_then_the_system(tmp_path, variable, removed, expected):
    shutil.copytree(ROOT / "python" / "dcaxis", tmp_path / "python" / "dcaxis",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "_version.py"))
    places = {"package": tmp_path / "python" / "dcaxis", "build": tmp_path / "build" / "native",
              "variable": tmp_path / "elsewhere", "system": tmp_path / "system"}
    for name, folder in places.items():
        folder.mkdir(parents=True, exist_ok=True)
        core = folder / ("libdcaxis-core.so.0" if name == "system" else "libdcaxis-core.so")
        shutil.copyfile(BUILD / "libdcaxis-core.so", core)
        shutil.copyfile(BUILD / "libdcaxis.so", folder / ("libdcaxis.so.0" if name == "system" else "libdcaxis.so"))
    for name in removed:
        (places[name] / "libdcaxis-core.so").unlink()
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DCAXIS_LIBRARY", "DCAXIS_CORE_LIBRARY")}
    environment["PYTHONPATH"] = str(tmp_path / "python")
    if variable == "DCAXIS_CORE_LIBRARY":
        environment[variable] = str(places["variable"] / "libdcaxis-core.so")
    elif variable == "DCAXIS_LIBRARY":
        environment[variable] = str(places["variable"] / "libdcaxis.so")
    found = subprocess.run([sys.executable, "-c", SYSTEM_PROBE, str(places["system"])], env=environment,
                           capture_output=True, text=True, check=True, cwd=tmp_path).stdout.strip()
    core = "libdcaxis-core.so.0" if expected == "system" else "libdcaxis-core.so"
    assert found == str(places[expected] / core)
