"""The low layers against their headers: every function of include/dcaxis.h
(``dcaxis.native``) and of include/dcaxis_core.h (``dcaxis.core``) declared
with the header's types, argument by argument and for the result, and every
record with the header's fields, types and order."""
from __future__ import annotations

import ctypes
import re
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint8, c_uint32, c_void_p

import pytest

from dcaxis import core, native

from conftest import ROOT

HEADERS = {"native": (ROOT / "include" / "dcaxis.h").read_text(),
           "core": (ROOT / "include" / "dcaxis_core.h").read_text()}
MACROS = {"native": "DCAXIS_API", "core": "DCAXIS_CORE_API"}
MODULES = {"native": native, "core": core}

SCALARS = {"int32_t": c_int32, "uint32_t": c_uint32, "uint8_t": c_uint8, "char": c_char, "void": None,
           # enums cross as int, which is 32 bits on every platform the library builds for
           "dcaxis_result": c_int32, "dcaxis_group": c_int32, "dcaxis_action": c_int32, "dcaxis_log_level": c_int32,
           "dcaxis_log_fn": core.dcaxis_log_fn, "dcaxis_progress_fn": core.dcaxis_progress_fn,
           "dcaxis_controller": c_void_p, "size_t": ctypes.c_size_t}
RECORDS = {cls.__name__: cls for cls in list(native.RECORD_SIZES) +
           [core.dcaxis_outcome, core.dcaxis_field_info, core.dcaxis_group_info, core.dcaxis_reopen_report]}


def ctype_of(declaration: str) -> object:
    """The ctypes type that passes a C parameter or result declared as ``declaration``."""
    text = re.sub(r"\bconst\b", "", declaration).strip()
    array = re.search(r"\[\d*\]$", text)
    text = re.sub(r"\s*\w+\s*\[\d*\]$", "*", text) if array else text  # char name[5] is a char*
    stars = text.count("*")
    base = text.replace("*", "").split()[0]
    if base == "dcaxis_controller":  # the opaque object is passed as its address
        stars -= 1
        kind: object = c_void_p
    elif base == "char" and stars:
        kind, stars = (c_char_p, stars - 1) if "const" in declaration and stars == 1 else (POINTER(c_char), stars - 1)
        if stars:  # char** and char***: lists the library allocates, taken as raw pointers
            kind, stars = POINTER(c_void_p), stars - 1
            if stars:
                kind, stars = POINTER(kind), stars - 1
    elif base == "void" and stars:
        kind, stars = c_void_p, stars - 1
    else:
        kind = RECORDS.get(base, SCALARS.get(base, base))
    for _ in range(stars):
        kind = POINTER(kind)
    return kind


def header_functions(name: str):
    functions = {}
    pattern = rf"^{MACROS[name]} ([^(;]*?)\b(\w+)\(([^)]*)\);"
    for result, function, parameters in re.findall(pattern, HEADERS[name], re.M | re.S):
        parameters = " ".join(parameters.split())
        declared = [] if parameters in ("", "void") else [p.strip() for p in parameters.split(",")]
        # Each parameter without its name: the last word, unless it is an array's.
        types = [ctype_of(re.sub(r"\b\w+$", "", p) if not p.endswith("]") else p) for p in declared]
        functions[function] = (ctype_of(result), types)
    return functions


@pytest.mark.parametrize("name", ["native", "core"])
def test_every_function_is_declared_with_the_headers_types(name):
    functions = header_functions(name)
    if name == "native":
        assert set(functions) == set((ROOT / "tests" / "exports.txt").read_text().split())
    assert len(functions) >= (50 if name == "native" else 20)
    assert set(MODULES[name].PROTOTYPES) == set(functions)
    for function, (result, arguments) in functions.items():
        declared_result, declared_arguments = MODULES[name].PROTOTYPES[function]
        assert declared_result is result, function
        assert declared_arguments == arguments, function


def header_records(name: str):
    records = {}
    for record, body in re.findall(r"typedef struct (\w+) \{(.*?)\} \1;", HEADERS[name], re.S):
        fields = []
        for declaration, field, count in re.findall(r"^\s*([\w ]+?\**)\s*(\w+)(?:\[(\w+)\])?;", body, re.M):
            fields.append((field, ctype_of(declaration), int(count) if count else 1))
        records[record] = fields
    assert records, "no record found in the header"
    return records


@pytest.mark.parametrize("name", ["native", "core"])
def test_every_record_has_the_headers_fields_types_and_size(name):
    for record, fields in header_records(name).items():
        structure = RECORDS[record]
        declared = [(field, getattr(kind, "_type_", kind) if hasattr(kind, "_length_") else kind,
                     getattr(kind, "_length_", 1)) for field, kind in structure._fields_]
        assert declared == fields, record
    if name == "native":
        assert set(header_records(name)) == {cls.__name__ for cls in native.RECORD_SIZES}
        for structure, size in native.RECORD_SIZES.items():
            assert ctypes.sizeof(structure) == size


def test_the_loaded_libraries_have_every_declared_function():
    for module in MODULES.values():
        library = module.library()
        for name in module.PROTOTYPES:
            assert getattr(library, name).argtypes is not None, name
