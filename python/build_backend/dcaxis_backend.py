"""A PEP 517 backend for the dcaxis package, standard library only.

The wheel holds the package and, when one is at hand, a copy of the shared
library next to it, so that the installed package works without the source
tree: the file that DCAXIS_LIBRARY names at build time, or else the build
tree's build/native/libdcaxis.so. Without either the wheel is pure Python and
finds the library at run time. DCAXIS_BUNDLE=0 leaves the library out.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sysconfig
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

NAME = "dcaxis"
SUMMARY = "Python bindings of dcaxis, the control library for the single-axis DC-motor controller"
HERE = Path(__file__).resolve().parent.parent  # python/
ROOT = HERE.parent


def _version() -> str:
    header = ROOT / "include" / "dcaxis_version.h"  # the build takes its version from there too
    found = re.search(r'#define DCAXIS_VERSION_STRING "([0-9.]+)"', header.read_text()) if header.is_file() else None
    return found.group(1) if found else "0.0.0"


def _library() -> Optional[Path]:
    if os.environ.get("DCAXIS_BUNDLE") == "0":
        return None
    named = os.environ.get("DCAXIS_LIBRARY")
    if named:
        path = Path(named)
        if not path.is_file():
            raise FileNotFoundError(f"DCAXIS_LIBRARY={named}: no such library file")
        return path
    built = ROOT / "build" / "native" / "libdcaxis.so"
    return built if built.is_file() else None


def _files(library: Optional[Path], version: str) -> List[Tuple[str, bytes]]:
    files = []
    for path in sorted((HERE / NAME).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc" \
                and path.name not in ("libdcaxis.so", "dcaxis.dll", "_version.py"):
            files.append((path.relative_to(HERE).as_posix(), path.read_bytes()))
    files.append((f"{NAME}/_version.py", f'version = "{version}"\n'.encode()))
    if library is not None:
        name = "dcaxis.dll" if library.suffix.lower() == ".dll" else "libdcaxis.so"
        files.append((f"{NAME}/{name}", library.read_bytes()))
    return files


def _metadata(version: str) -> bytes:
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.9\n").encode()


def _wheel(wheel_directory: str, files: List[Tuple[str, bytes]], version: str, tag: str, pure: bool) -> str:
    dist_info = f"{NAME}-{version}.dist-info"
    wheel_text = (f"Wheel-Version: 1.0\nGenerator: dcaxis_backend\nRoot-Is-Purelib: {'true' if pure else 'false'}\n"
                  f"Tag: {tag}\n").encode()
    files = files + [(f"{dist_info}/METADATA", _metadata(version)), (f"{dist_info}/WHEEL", wheel_text)]
    record = io.StringIO()
    for name, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{name},sha256={digest},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    filename = f"{NAME}-{version}-{tag}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(name, data)
        wheel.writestr(f"{dist_info}/RECORD", record.getvalue())
    return filename


def _platform_tag() -> str:
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    library = _library()
    tag = f"py3-none-{_platform_tag()}" if library else "py3-none-any"
    return _wheel(wheel_directory, _files(library, version), version, tag, library is None)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # The source folder on sys.path: the package then finds the build tree's library.
    version = _version()
    return _wheel(wheel_directory, [(f"{NAME}.pth", f"{HERE}\n".encode())], version, "py3-none-any", True)
