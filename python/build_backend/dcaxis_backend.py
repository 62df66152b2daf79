"""A PEP 517 backend for the dcaxis package, standard library only.

The package's metadata is pyproject.toml's [project] table, read here; the
version is the library's (include/dcaxis_version.h). Every mandatory hook is
here (build_wheel, build_sdist) with the optional ones pip asks for.

The wheel holds the package and, when they are at hand, copies of the shared
libraries next to it, so that the installed package works without the source
tree: libdcaxis-core (which dcaxis.Controller loads) and libdcaxis (the 50
functions of dcaxis.native), each from where DCAXIS_CORE_LIBRARY and
DCAXIS_LIBRARY name at build time (the core beside the file DCAXIS_LIBRARY
names when only that is set), or else from the build tree's build/native.
Without them the wheel is pure Python and finds the libraries at run time.
DCAXIS_BUNDLE=0 leaves them out.

The source distribution holds python/ as it is in the tree (the package,
this backend, the tests) with PKG-INFO; built from an unpacked sdist, the
version is the one its PKG-INFO records.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent.parent  # python/
ROOT = HERE.parent
LIBRARY_NAMES = ("libdcaxis.so", "dcaxis.dll", "libdcaxis-core.so", "dcaxis-core.dll")


def _parse_toml(text: str) -> Dict[str, Dict[str, Any]]:
    """The tables of a pyproject.toml: tomllib where the Python has it, else the
    few forms this project's file uses (strings, lists of strings, inline
    tables of strings)."""
    try:
        import tomllib  # type: ignore[import-not-found]
    except ImportError:
        pass
    else:
        return tomllib.loads(text)  # type: ignore[no-any-return]
    tables: Dict[str, Dict[str, Any]] = {}
    table: Dict[str, Any] = {}
    pending = ""
    for raw in text.splitlines():
        line = raw.split(" #")[0].strip() if not raw.strip().startswith("#") else ""
        if pending:
            pending += " " + line
            if not pending.rstrip().endswith("]"):
                continue
            line, pending = pending, ""
        if not line:
            continue
        header = re.fullmatch(r"\[([\w.-]+)\]", line)
        if header:
            table = tables.setdefault(header.group(1), {})
            continue
        key, _, value = (part.strip() for part in line.partition("="))
        if value.startswith("[") and not value.endswith("]"):
            pending = line
            continue
        if value.startswith("["):
            table[key] = re.findall(r'"([^"]*)"', value)
        elif value.startswith("{"):
            table[key] = dict(re.findall(r'(\w+)\s*=\s*"([^"]*)"', value))
        else:
            table[key] = value.strip('"')
    return tables


def project() -> Dict[str, Any]:
    """pyproject.toml's [project] table: the one place of the package's metadata."""
    return dict(_parse_toml((HERE / "pyproject.toml").read_text())["project"])


def _version() -> str:
    header = ROOT / "include" / "dcaxis_version.h"  # the build takes its version from there too
    if header.is_file():
        found = re.search(r'#define DCAXIS_VERSION_STRING "([0-9.]+)"', header.read_text())
        if found:
            return found.group(1)
    info = HERE / "PKG-INFO"  # an unpacked source distribution
    if info.is_file():
        found = re.search(r"^Version: (\S+)$", info.read_text(), re.M)
        if found:
            return found.group(1)
    return "0.0.0"


def _named(variable: str, file_name: str, beside: bool) -> Optional[Path]:
    named = os.environ.get(variable)
    if not named:
        return None
    path = Path(named)
    if path.is_dir():
        path = path / file_name
    elif beside:
        path = path.parent / file_name
    if not path.is_file():
        raise FileNotFoundError(f"{variable}={named}: no {file_name} there")
    return path


def _libraries() -> List[Path]:
    """The shared libraries the wheel carries: the core and the 50 functions' library."""
    if os.environ.get("DCAXIS_BUNDLE") == "0":
        return []
    found: List[Path] = []
    facade = _named("DCAXIS_LIBRARY", "libdcaxis.so", False)
    windows = facade is not None and facade.suffix.lower() == ".dll"
    core_name = "dcaxis-core.dll" if windows else "libdcaxis-core.so"
    core = _named("DCAXIS_CORE_LIBRARY", core_name, False)
    if core is None and facade is not None:
        try:
            core = _named("DCAXIS_LIBRARY", core_name, True)
        except FileNotFoundError:
            pass  # the package then takes the core's interface from libdcaxis, which carries it
    built = ROOT / "build" / "native"
    for named, default in ((core, built / "libdcaxis-core.so"), (facade, built / "libdcaxis.so")):
        if named is not None:
            found.append(named)
        elif facade is None and core is None and default.is_file():
            found.append(default)
    return found


def _files(libraries: List[Path], version: str) -> List[Tuple[str, bytes]]:
    name = project()["name"]
    files = []
    for path in sorted((HERE / name).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc" \
                and path.name not in LIBRARY_NAMES + ("_version.py",):
            files.append((path.relative_to(HERE).as_posix(), path.read_bytes()))
    files.append((f"{name}/_version.py", f'version = "{version}"\n'.encode()))
    for library in libraries:
        files.append((f"{name}/{library.name}", library.read_bytes()))
    return files


def _metadata(version: str) -> bytes:
    meta = project()
    lines = ["Metadata-Version: 2.1", f"Name: {meta['name']}", f"Version: {version}"]
    if meta.get("description"):
        lines.append(f"Summary: {meta['description']}")
    if meta.get("requires-python"):
        lines.append(f"Requires-Python: {meta['requires-python']}")
    lines += [f"Classifier: {classifier}" for classifier in meta.get("classifiers", [])]
    lines += [f"Requires-Dist: {dependency}" for dependency in meta.get("dependencies", [])]
    return ("\n".join(lines) + "\n").encode()


def _wheel(wheel_directory: str, files: List[Tuple[str, bytes]], version: str, tag: str, pure: bool) -> str:
    name = project()["name"]
    dist_info = f"{name}-{version}.dist-info"
    wheel_text = (f"Wheel-Version: 1.0\nGenerator: dcaxis_backend\nRoot-Is-Purelib: {'true' if pure else 'false'}\n"
                  f"Tag: {tag}\n").encode()
    files = files + [(f"{dist_info}/METADATA", _metadata(version)), (f"{dist_info}/WHEEL", wheel_text)]
    record = io.StringIO()
    for member, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{member},sha256={digest},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    filename = f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in files:
            wheel.writestr(member, data)
        wheel.writestr(f"{dist_info}/RECORD", record.getvalue())
    return filename


def _platform_tag() -> str:
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, str]] = None) -> str:
    dist_info = Path(metadata_directory) / f"{project()['name']}-{_version()}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_bytes(_metadata(_version()))
    return dist_info.name


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    libraries = _libraries()
    tag = f"py3-none-{_platform_tag()}" if libraries else "py3-none-any"
    return _wheel(wheel_directory, _files(libraries, version), version, tag, not libraries)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # The source folder on sys.path: the package then finds the build tree's libraries.
    version = _version()
    return _wheel(wheel_directory, [(f"{project()['name']}.pth", f"{HERE}\n".encode())], version, "py3-none-any",
                  True)


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, str]] = None) -> str:
    """python/ as the tree holds it (no built libraries, no caches), with PKG-INFO."""
    version = _version()
    base = f"{project()['name']}-{version}"
    filename = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in sorted(HERE.rglob("*")):
            relative = path.relative_to(HERE)
            if not path.is_file() or "__pycache__" in relative.parts or path.suffix == ".pyc" \
                    or path.name in LIBRARY_NAMES + ("_version.py", "PKG-INFO") or relative.parts[0].startswith("."):
                continue
            sdist.add(str(path), arcname=f"{base}/{relative.as_posix()}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(version)
        info.size = len(data)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(data))
    return filename
