"""Where the shared libraries are looked for: libdcaxis-core (``CORE``), which
``dcaxis.Controller`` stands on, and libdcaxis with the 50 functions
(``FACADE``), which only ``dcaxis.native`` loads. Each in this order:

1. the file (or the folder holding it) that the environment variable names:
   ``DCAXIS_CORE_LIBRARY`` for the core, ``DCAXIS_LIBRARY`` for the other;
   when the core's variable is not set, the core is taken from beside what
   ``DCAXIS_LIBRARY`` names. These are the bindings' own settings, the
   libraries read none; when one is set, nothing else is tried;
2. the copy next to the package, which an installed package carries; on
   Windows also one per architecture in ``x64`` and ``x86`` beside it (the
   Windows zip's package carries both), taking the one of this Python's bitness;
3. the build tree the package sits in: ``build/native`` on Linux; on Windows
   every ``build/*/bin`` and ``build/*`` folder, taking the ``dcaxis.dll`` whose
   bitness is this Python's;
4. the system's own search (an installed ``libdcaxis-core.so.0``);
5. for the core only, when none of these has it: libdcaxis, found as above,
   which carries the core's interface beside the 50 functions.

On Windows a DLL of the other bitness cannot be loaded into this process; when
only such a one is found, the error says so and where it is.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from pathlib import Path
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from .errors import LibraryNotFoundError

WINDOWS = sys.platform == "win32"


class Library(NamedTuple):
    stem: str          # as ctypes.util.find_library takes it
    environment: str   # the variable that names it

    @property
    def file_name(self) -> str:
        return f"{self.stem}.dll" if WINDOWS else f"lib{self.stem}.so"


FACADE = Library("dcaxis", "DCAXIS_LIBRARY")
CORE = Library("dcaxis-core", "DCAXIS_CORE_LIBRARY")
ENVIRONMENT = FACADE.environment
FILE_NAME = FACADE.file_name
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


def build_tree_candidates(root: Path, library: Library = FACADE) -> List[Path]:
    """The library files of a source tree's builds that this platform could use."""
    build = root / "build"
    if not WINDOWS:
        return [build / "native" / library.file_name]
    # Folder names differ between builds (windows, windows64, ...); the DLL's own
    # header tells which is which.
    found = sorted(build.glob(f"*/bin/{library.file_name}")) + sorted(build.glob(f"*/{library.file_name}"))
    return [path for path in found if path.is_file()]


def choose_by_bitness(paths: List[Path], bits: int) -> Tuple[Optional[Path], List[Path]]:
    """The first DLL of the given bitness, and the DLLs of another bitness passed over."""
    others: List[Path] = []
    for path in paths:
        if pe_bits(path) == bits:
            return path, others
        others.append(path)
    return None, others


def _wrong_bitness(paths: List[Path], library: Library = FACADE) -> str:
    described = ", ".join(f"{path} ({pe_bits(path) or 'unknown'}-bit)" for path in paths)
    return (f"only a {library.file_name} of another bitness than this {PROCESS_BITS}-bit Python was found: "
            f"{described}")


def _from_environment(variable: str, value: str, library: Library) -> Path:
    path = Path(value)
    if path.is_dir():
        path = path / library.file_name
    elif library != FACADE and variable == FACADE.environment and path.is_file():
        # The core beside the file named, with the same ending ("libdcaxis.so.0":
        # "libdcaxis-core.so.0"); else the file named, which carries the core too.
        ending = path.name[len(FACADE.file_name):] if path.name.startswith(FACADE.file_name) else ""
        beside = [path.parent / (library.file_name + ending), path.parent / library.file_name]
        # Only the core is carried by libdcaxis itself.
        path = next((candidate for candidate in beside if candidate.is_file()),
                    path if library == CORE else path.parent / library.file_name)
    if not path.is_file():
        raise LibraryNotFoundError(f"{variable}={value}: no {library.file_name} there" if library != FACADE or
                                   variable != FACADE.environment else f"{variable}={value}: no such library file")
    if WINDOWS and pe_bits(path) not in (None, PROCESS_BITS):
        raise LibraryNotFoundError(f"{variable}={value}: " + _wrong_bitness([path], library))
    return path


def package_candidates(library: Library = FACADE) -> List[Path]:
    """The library files an installed package may carry beside it."""
    name = library.file_name
    if not WINDOWS:
        return [PACKAGE_DIR / name]
    return [PACKAGE_DIR / name, PACKAGE_DIR / "x64" / name, PACKAGE_DIR / "x86" / name]


def _search(library: Library) -> Iterator[Tuple[str, List[Path]]]:
    yield "next to the package", package_candidates(library)
    yield "in the build tree", build_tree_candidates(PACKAGE_DIR.parent.parent, library)


def find(library: Library = FACADE) -> Path:
    """The library file that ``load`` would load; raises LibraryNotFoundError.

    libdcaxis carries the core's interface too: where no libdcaxis-core is
    found (a package that installs only libdcaxis), the core is taken from it.
    """
    try:
        return _find(library)
    except LibraryNotFoundError as missing:
        if library != CORE or any(os.environ.get(name) for name in (CORE.environment, FACADE.environment)):
            raise
        try:
            return _find(FACADE)
        except LibraryNotFoundError:
            raise missing from None


def _find(library: Library) -> Path:
    for variable in dict.fromkeys((library.environment, FACADE.environment)):
        value = os.environ.get(variable)
        if value:
            return _from_environment(variable, value, library)
    passed_over: List[Path] = []
    for _, paths in _search(library):
        existing = [path for path in paths if path.is_file()]
        if WINDOWS:
            chosen, others = choose_by_bitness(existing, PROCESS_BITS)
            passed_over += others
        else:
            chosen = existing[0] if existing else None
        if chosen is not None:
            return chosen
    system = ctypes.util.find_library(library.stem)
    if system:
        return Path(system)
    if passed_over:
        raise LibraryNotFoundError(_wrong_bitness(passed_over, library))
    raise LibraryNotFoundError(
        f"no {library.file_name}: set {library.environment} to its path, install a package that carries it, "
        f"or build it ({PACKAGE_DIR.parent.parent / 'build' / 'native'})"
    )


def load(library: Library = FACADE) -> ctypes.CDLL:
    path = find(library)
    try:
        # errno and the last Windows error as the library leaves them, for OpenError.
        return ctypes.CDLL(str(path), use_errno=True, use_last_error=True)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load {path}: {error}") from error


# name: (restype, argtypes), as a module of prototypes declares its library's functions.
Prototypes = Dict[str, Tuple[Optional[type], Sequence[type]]]


class Declared:
    """A library loaded on first use, each of its functions in ``prototypes``
    given its ``restype`` and ``argtypes`` once, for every thread."""

    def __init__(self, library: Library, prototypes: Prototypes) -> None:
        self._library = library
        self._prototypes = prototypes
        self._loaded: Optional[ctypes.CDLL] = None
        self._loading = threading.Lock()

    def declare(self, library: ctypes.CDLL) -> ctypes.CDLL:
        """Gives every function of ``prototypes`` in ``library`` its prototype."""
        for name, (restype, argtypes) in self._prototypes.items():
            function = getattr(library, name)
            function.restype = restype
            function.argtypes = list(argtypes)
        return library

    def __call__(self) -> ctypes.CDLL:
        with self._loading:
            if self._loaded is None:
                self._loaded = self.declare(load(self._library))
            return self._loaded
