"""The package's version for scikit-build-core: the library's, from the three
numbers of include/dcaxis_version.h, its one place. In the source tree that
header is ../include's; a source distribution carries it in library/include
(where CMakeLists.txt takes the library's sources from too)."""
from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Dict, Mapping

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
HEADERS = (PACKAGE_ROOT / "library" / "include" / "dcaxis_version.h",
           PACKAGE_ROOT.parent / "include" / "dcaxis_version.h")


def version() -> str:
    header = next((path for path in HEADERS if path.is_file()), None)
    if header is None:
        raise FileNotFoundError(f"no dcaxis_version.h: looked for {' and '.join(map(str, HEADERS))}")
    text = header.read_text(encoding="utf-8")
    numbers = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        found = re.search(rf"^#define DCAXIS_VERSION_{part} ([0-9]+)$", text, re.MULTILINE)
        if found is None:
            raise ValueError(f"{header} defines no DCAXIS_VERSION_{part}")
        numbers.append(found.group(1))
    return ".".join(numbers)


def dynamic_metadata(settings: Mapping[str, Any], project: Mapping[str, Any]) -> Dict[str, str]:
    return {"version": version()}
