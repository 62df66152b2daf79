"""The low layer against the header: every function declared with the header's
arity, every record with the header's fields in the header's order."""
from __future__ import annotations

import ctypes
import re

from dcaxis import native

from conftest import ROOT

HEADER = (ROOT / "include" / "dcaxis.h").read_text()


def header_records():
    records = {}
    for name, body in re.findall(r"typedef struct (\w+) \{(.*?)\} \1;", HEADER, re.S):
        fields = []
        for field, count in re.findall(r"int32_t (\w+)(?:\[(\d+)\])?;", body):
            fields.append((field, int(count or 1)))
        records[name] = fields
    return records


def header_functions():
    functions = {}
    for name, parameters in re.findall(r"^DCAXIS_API [^(]*?\b(\w+)\(([^)]*)\);", HEADER, re.M | re.S):
        parameters = parameters.strip()
        functions[name] = 0 if parameters in ("", "void") else parameters.count(",") + 1
    return functions


def test_every_exported_function_is_declared_with_the_headers_number_of_arguments():
    exported = set((ROOT / "tests" / "exports.txt").read_text().split())
    functions = header_functions()
    assert set(functions) == exported
    assert set(native.PROTOTYPES) == exported
    for name, (_, argtypes) in native.PROTOTYPES.items():
        assert len(argtypes) == functions[name], name


def test_every_record_has_the_headers_fields_and_size():
    records = header_records()
    structures = {cls.__name__: cls for cls in native.RECORD_SIZES}
    assert set(records) == set(structures)
    for name, fields in records.items():
        structure = structures[name]
        declared = [(field, getattr(kind, "_length_", 1)) for field, kind in structure._fields_]
        assert declared == fields, name
        assert ctypes.sizeof(structure) == 4 * sum(count for _, count in fields) == native.RECORD_SIZES[structure]


def test_the_loaded_library_has_every_declared_function():
    library = native.library()
    for name in native.PROTOTYPES:
        assert getattr(library, name).argtypes is not None, name
