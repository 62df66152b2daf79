"""The Python package's distributions in dist/, as scripts/package.sh makes
them: the source distribution, the Linux wheel repaired by auditwheel, and the
32- and 64-bit Windows wheels with the cross builds' DLLs. Each wheel's tags,
its RECORD against its files, and what its libraries are; the Linux wheel
installed into a fresh virtual environment drives a virtual controller with
its own libraries; the Windows package finds the DLL beside itself (no
Windows interpreter runs here: the search runs as it does on Windows); and
every package, program and library carries the version of dcaxis_version.h.
  DCAXIS_DIST (default dist/ of the tree), DCAXIS_BUILD (default build/native)
"""
from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import re
import struct
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import installed_package  # noqa: E402
from virtual_controllers import Simulator  # noqa: E402

DIST = Path(os.environ.get("DCAXIS_DIST", ROOT / "dist"))
BUILD = Path(os.environ.get("DCAXIS_BUILD", ROOT / "build" / "native"))
VERSION = installed_package.version_of_header()

# Windows wheel tag, its build, the PE machine, the optional header's magic and
# what `file` calls that kind, the bitness of the Python that can load it.
WINDOWS = [("win32", "windows", 0x014C, 0x10B, "PE32 executable (DLL)", 32),
           ("win_amd64", "windows64", 0x8664, 0x20B, "PE32+ executable (DLL)", 64)]


def only(pattern: str) -> Path:
    found = sorted(DIST.glob(pattern))
    assert len(found) == 1, f"{pattern} in {DIST}: {[path.name for path in found]}"
    return found[0]


def linux_wheel() -> Path:
    return only(f"dcaxis-{VERSION}-py3-none-manylinux_*_x86_64.whl")


def windows_wheel(tag: str) -> Path:
    return only(f"dcaxis-{VERSION}-py3-none-{tag}.whl")


def wheel_fields(wheel: Path, name: str) -> List[Tuple[str, str]]:
    with zipfile.ZipFile(wheel) as archive:
        text = archive.read(f"dcaxis-{VERSION}.dist-info/{name}").decode()
    return [(key, value.strip()) for key, _, value in (line.partition(":") for line in text.splitlines()) if key]


def pe_kind(image: bytes) -> Tuple[int, int, bool]:
    """A PE image's machine, its optional header's magic, and whether it is a DLL."""
    assert image[:2] == b"MZ"
    (offset,) = struct.unpack_from("<I", image, 0x3C)
    assert image[offset:offset + 4] == b"PE\0\0"
    (machine,) = struct.unpack_from("<H", image, offset + 4)
    (characteristics,) = struct.unpack_from("<H", image, offset + 22)
    (magic,) = struct.unpack_from("<H", image, offset + 24)
    return machine, magic, bool(characteristics & 0x2000)


def test_the_linux_wheel_is_repaired_to_a_manylinux_tag_and_needs_no_library_of_the_machine_but_the_c_library(
        tmp_path):
    wheel = linux_wheel()
    assert not list(DIST.glob("*-linux_x86_64.whl")), "the unrepaired wheel is in dist/"
    tags = [value for key, value in wheel_fields(wheel, "WHEEL") if key == "Tag"]
    assert tags and all(tag.startswith("py3-none-manylinux_") and tag.endswith("_x86_64") for tag in tags), tags
    assert ("Root-Is-Purelib", "false") in wheel_fields(wheel, "WHEEL")
    shown = subprocess.run([str(installed_package.TOOLS / "auditwheel"), "show", str(wheel)], capture_output=True,
                           text=True, check=True).stdout
    assert f'consistent with the\nfollowing platform tag: "{tags[0].split("-")[2]}"' in shown, shown
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path)
    for name in ("libdcaxis-core.so", "libdcaxis.so"):
        dynamic = subprocess.run(["readelf", "-d", str(tmp_path / "dcaxis" / name)], capture_output=True, text=True,
                                 check=True).stdout
        needed = {line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line}
        # The C++ library is inside (a lab's machine may have an older one).
        assert needed <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}, (name, needed)


def all_wheels() -> List[Path]:
    return [linux_wheel()] + [windows_wheel(tag) for tag, *_ in WINDOWS]


@pytest.mark.parametrize("kind", ["manylinux", "win32", "win_amd64"])
def test_every_wheel_records_each_of_its_files_with_hash_and_size(kind):
    wheel = linux_wheel() if kind == "manylinux" else windows_wheel(kind)
    record_name = f"dcaxis-{VERSION}.dist-info/RECORD"
    with zipfile.ZipFile(wheel) as archive:
        members = {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}
    rows = list(csv.reader(io.StringIO(members.pop(record_name).decode())))
    recorded: Dict[str, Tuple[str, str]] = {}
    for path, digest, size in rows:
        assert path not in recorded, f"{path} recorded twice"
        recorded[path] = (digest, size)
    assert recorded.pop(record_name) == ("", "")
    assert sorted(recorded) == sorted(members)
    for path, data in members.items():
        sha256 = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert recorded[path] == (f"sha256={sha256}", str(len(data))), path
    expected = {f"dcaxis/{name}" for name in ("__init__.py", "controller.py", "_library.py", "_version.py", "py.typed")}
    assert expected <= set(members)


@pytest.mark.parametrize("tag,build,machine,magic,described,bits", WINDOWS)
def test_the_windows_wheels_carry_their_builds_dlls_tagged_for_windows(tmp_path, tag, build, machine, magic,
                                                                       described, bits):
    wheel = windows_wheel(tag)
    assert [value for key, value in wheel_fields(wheel, "WHEEL") if key == "Tag"] == [f"py3-none-{tag}"]
    assert ("Root-Is-Purelib", "false") in wheel_fields(wheel, "WHEEL")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path)
        libraries = sorted(name for name in archive.namelist() if name.endswith((".dll", ".so")))
    assert libraries == ["dcaxis/dcaxis-core.dll", "dcaxis/dcaxis.dll"]
    for name in libraries:
        carried = (tmp_path / name).read_bytes()
        assert carried == (ROOT / "build" / build / "bin" / Path(name).name).read_bytes(), f"{name} is not the build's"
        assert pe_kind(carried) == (machine, magic, True), name
        kind = subprocess.run(["file", "-b", str(tmp_path / name)], capture_output=True, text=True, check=True).stdout
        assert kind.startswith(described), kind


# The search as it runs on Windows, in the unpacked wheel: no variable set, no
# system library, a Python of the given bitness.
AS_ON_WINDOWS = """
import sys, ctypes.util
ctypes.util.find_library = lambda name: None
from dcaxis import _library, LibraryNotFoundError
_library.WINDOWS = True
_library.PROCESS_BITS = int(sys.argv[1])
for library in (_library.CORE, _library.FACADE):
    try:
        print(_library.find(library))
    except LibraryNotFoundError as error:
        print("not found:", error)
"""


@pytest.mark.parametrize("tag,build,machine,magic,described,bits", WINDOWS)
def test_the_windows_package_finds_the_dll_beside_itself_and_refuses_it_to_a_python_of_the_other_bitness(
        tmp_path, tag, build, machine, magic, described, bits):
    with zipfile.ZipFile(windows_wheel(tag)) as archive:
        archive.extractall(tmp_path / "site-packages")
    package = tmp_path / "site-packages" / "dcaxis"

    def found(python_bits: int) -> List[str]:
        return subprocess.run([sys.executable, "-c", AS_ON_WINDOWS, str(python_bits)], capture_output=True, text=True,
                              check=True, cwd=tmp_path,
                              env=installed_package.environment(PYTHONPATH=str(tmp_path / "site-packages"))
                              ).stdout.splitlines()

    assert found(bits) == [str(package / "dcaxis-core.dll"), str(package / "dcaxis.dll")]
    other = 96 - bits
    assert found(other) == [
        f"not found: only a {name} of another bitness than this {other}-bit Python was found: {package / name} "
        f"({bits}-bit)" for name in ("dcaxis-core.dll", "dcaxis.dll")]


def test_the_linux_wheel_installed_into_a_fresh_venv_drives_a_controller_with_its_own_libraries(tmp_path):
    environment_dir = tmp_path / "venv"
    python = installed_package.fresh_venv(environment_dir)
    installed_package.pip_install(python, "--no-deps", str(linux_wheel()), cwd=tmp_path)
    site = environment_dir / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    # Outside the package only the console script the project declares.
    scripts = {environment_dir / "bin" / "dcaxis-epics"}
    assert not [path for path in environment_dir.rglob("*dcaxis*")
                if not path.is_relative_to(site) and path not in scripts]
    with Simulator() as sim:
        done = installed_package.drive(python, sim.path, tmp_path)
    assert done["package"] == str(site / "dcaxis" / "__init__.py")
    assert (done["core"], done["facade"]) == (str(site / "dcaxis" / "libdcaxis-core.so"),
                                              str(site / "dcaxis" / "libdcaxis.so"))
    assert done["loaded"] == [str(site / "dcaxis" / "libdcaxis-core.so")]
    assert (done["position"], done["speed"]) == (done["target"], 0) and done["state"] in (1, 2, 3)
    assert done["version"] == VERSION


def test_every_package_program_and_library_carries_the_version_of_the_header(tmp_path):
    # The header's own string, made from its numbers.
    (tmp_path / "version.c").write_text('#include <stdio.h>\n#include "dcaxis_version.h"\n'
                                        'int main(void) { printf("%s %d.%d.%d\\n", DCAXIS_VERSION_STRING, '
                                        'DCAXIS_VERSION_MAJOR, DCAXIS_VERSION_MINOR, DCAXIS_VERSION_PATCH); }\n')
    subprocess.run(["cc", "-I", str(ROOT / "include"), "-o", str(tmp_path / "version"), str(tmp_path / "version.c")],
                   check=True)
    assert subprocess.run([str(tmp_path / "version")], capture_output=True, text=True,
                          check=True).stdout == f"{VERSION} {VERSION}\n"
    for program, name in ((BUILD / "cli" / "dcaxis", "dcaxis"), (BUILD / "dcaxis-sim", "dcaxis-sim")):
        assert subprocess.run([str(program), "--version"], capture_output=True, text=True,
                              check=True).stdout.strip() == f"{name} {VERSION}"
    for library in ("libdcaxis.so", "libdcaxis-core.so"):
        assert (BUILD / library).resolve().name == f"{library}.{VERSION}"
    for deb in ("libdcaxis0_{}-1_amd64.deb", "libdcaxis-dev_{}-1_amd64.deb", "dcaxis_{}-1_amd64.deb",
                "python3-dcaxis_{}-1_all.deb", "dcaxis-tango_{}-1_all.deb"):
        path = DIST / deb.format(VERSION)
        assert subprocess.run(["dpkg-deb", "-f", str(path), "Version"], capture_output=True, text=True,
                              check=True).stdout.strip() == f"{VERSION}-1"
    assert (DIST / f"dcaxis-{VERSION}-windows.zip").is_file()
    with tarfile.open(only("dcaxis-*.tar.gz")) as sdist:
        info = sdist.extractfile(f"dcaxis-{VERSION}/PKG-INFO").read().decode()  # type: ignore[union-attr]
    assert f"\nVersion: {VERSION}\n" in info
    for wheel in all_wheels():
        assert ("Version", VERSION) in wheel_fields(wheel, "METADATA")
        with zipfile.ZipFile(wheel) as archive:
            assert archive.read("dcaxis/_version.py").decode() == f'version = "{VERSION}"\n'
            if wheel.name.endswith(("win32.whl", "win_amd64.whl")):
                # The DLL's version resource: the key, NULs to the next 32-bit boundary, the value.
                resource = re.compile(re.escape("FileVersion".encode("utf-16-le")) + b"(?:\0\0)+" +
                                      re.escape(f"{VERSION}\0".encode("utf-16-le")))
                assert resource.search(archive.read("dcaxis/dcaxis.dll")), wheel.name
