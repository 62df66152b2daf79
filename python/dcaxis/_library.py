"""Where the shared library is looked for, in this order:

1. the file (or the folder holding it) that the environment variable
   ``DCAXIS_LIBRARY`` names: the bindings' own setting, the library reads none;
   when it is set, nothing else is tried;
2. the copy next to the package, which an installed package carries; on
   Windows also one per architecture in ``x64`` and ``x86`` beside it (the
   Windows zip's package carries both), taking the one of this Python's bitness;
3. the build tree the package sits in: ``build/native`` on Linux; on Windows
   every ``build/*/bin`` and ``build/*`` folder, taking the ``dcaxis.dll`` whose
   bitness is this Python's;
4. the system's own search (an installed ``libdcaxis.so.0``).

On Windows a DLL of the other bitness cannot be loaded into this process; when
only such a one is found, the error says so and where it is.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

from .errors import LibraryNotFoundError

ENVIRONMENT = "DCAXIS_LIBRARY"
WINDOWS = sys.platform == "win32"
FILE_NAME = "dcaxis.dll" if WINDOWS else "libdcaxis.so"
PACKAGE_DIR = Path(__file__).resolve().parent
PROCESS_BITS = struct.calcsize("P") * 8

_PE_MACHINE_BITS = {0x014C: 32, 0x8664: 64, 0xAA64: 64, 0x01C4: 32}


def pe_bits(path: Path) -> Optional[int]:
    """The bitness of a Windows DLL from its PE header, or None when it is not one."""
    try:
        with open(path, "rb") as image:
            header = image.read(64)
            if len(header) < 64 or header[:2] != b"MZ":
                return None
            (offset,) = struct.unpack_from("<I", header, 0x3C)
            image.seek(offset)
            signature = image.read(6)
    except OSError:
        return None
    if len(signature) < 6 or signature[:4] != b"PE\0\0":
        return None
    (machine,) = struct.unpack_from("<H", signature, 4)
    return _PE_MACHINE_BITS.get(machine)


def build_tree_candidates(root: Path) -> List[Path]:
    """The library files of a source tree's builds that this platform could use."""
    build = root / "build"
    if not WINDOWS:
        return [build / "native" / "libdcaxis.so"]
    # Folder names differ between builds (windows, windows64, ...); the DLL's own
    # header tells which is which.
    found = sorted(build.glob("*/bin/dcaxis.dll")) + sorted(build.glob("*/dcaxis.dll"))
    return [path for path in found if path.is_file()]


def choose_by_bitness(paths: List[Path], bits: int) -> Tuple[Optional[Path], List[Path]]:
    """The first DLL of the given bitness, and the DLLs of another bitness passed over."""
    others: List[Path] = []
    for path in paths:
        if pe_bits(path) == bits:
            return path, others
        others.append(path)
    return None, others


def _wrong_bitness(paths: List[Path]) -> str:
    described = ", ".join(f"{path} ({pe_bits(path) or 'unknown'}-bit)" for path in paths)
    return f"only a dcaxis.dll of another bitness than this {PROCESS_BITS}-bit Python was found: {described}"


def _from_environment(value: str) -> Path:
    path = Path(value)
    if path.is_dir():
        path = path / FILE_NAME
    if not path.is_file():
        raise LibraryNotFoundError(f"{ENVIRONMENT}={value}: no such library file")
    if WINDOWS and pe_bits(path) not in (None, PROCESS_BITS):
        raise LibraryNotFoundError(f"{ENVIRONMENT}={value}: " + _wrong_bitness([path]))
    return path


def package_candidates() -> List[Path]:
    """The library files an installed package may carry beside it."""
    if not WINDOWS:
        return [PACKAGE_DIR / FILE_NAME]
    return [PACKAGE_DIR / FILE_NAME, PACKAGE_DIR / "x64" / FILE_NAME, PACKAGE_DIR / "x86" / FILE_NAME]


def _search() -> Iterator[Tuple[str, List[Path]]]:
    yield "next to the package", package_candidates()
    yield "in the build tree", build_tree_candidates(PACKAGE_DIR.parent.parent)


def find() -> Path:
    """The library file that ``load`` would load; raises LibraryNotFoundError."""
    value = os.environ.get(ENVIRONMENT)
    if value:
        return _from_environment(value)
    passed_over: List[Path] = []
    for _, paths in _search():
        existing = [path for path in paths if path.is_file()]
        if WINDOWS:
            chosen, others = choose_by_bitness(existing, PROCESS_BITS)
            passed_over += others
        else:
            chosen = existing[0] if existing else None
        if chosen is not None:
            return chosen
    system = ctypes.util.find_library("dcaxis")
    if system:
        return Path(system)
    if passed_over:
        raise LibraryNotFoundError(_wrong_bitness(passed_over))
    raise LibraryNotFoundError(
        f"no {FILE_NAME}: set {ENVIRONMENT} to its path, install a package that carries it, "
        f"or build it ({PACKAGE_DIR.parent.parent / 'build' / 'native'})"
    )


def load() -> ctypes.CDLL:
    path = find()
    try:
        # errno and the last Windows error as the library leaves them, for OpenError.
        return ctypes.CDLL(str(path), use_errno=True, use_last_error=True)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load {path}: {error}") from error
