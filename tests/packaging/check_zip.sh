#!/usr/bin/env bash
# The Windows zip: unpacked, it holds for each architecture the DLL of that
# architecture, its import library, .def file and header, and dcaxis.exe; the
# Python package with both DLLs; no virtual controller; and a README. Under
# wine, a client compiled against the unpacked header and import library
# alone loads the unpacked DLL and calls it, for both architectures; and
# dcaxis.exe --help runs from the zip, with the browser panel in it.
#   check_zip.sh ZIP [README.md]   (README.md: it must name the folder the zip unpacks into)
# Runs wine in the test command's prefix (WINEPREFIX), whose server it starts
# and stops; the caller holds the machine's test lock.
set -euo pipefail
zip=$(realpath "$1")
version=$("$(dirname "$0")/version.sh")
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
check() {  # what, command...
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    fi
}

check "the zip unpacks" unzip -q "$zip" -d "$work/unpacked"
top=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
check "it unpacks into one folder named after the version" test "$(basename "$top")" = "dcaxis-$version-windows"
if [ -n "${2:-}" ]; then
    check "README.md names that folder" grep -qF "\`$(basename "$top")\\\`" "$2"
fi
check "it has a README" test -s "$top/README.txt"
check "it has the Python package" test -s "$top/python/dcaxis/__init__.py" -a -s "$top/python/dcaxis/_version.py"
check "it holds no virtual controller (it needs a Unix pty)" sh -c "! find '$top' -iname 'dcaxis-sim*' | grep -q ."

export WINEDEBUG=-all LC_ALL=C WINEDLLOVERRIDES="mscoree,mshtml="
# arch folder | PE format | compiler
for entry in "x86 pei-i386 i686-w64-mingw32" "x64 pei-x86-64 x86_64-w64-mingw32"; do
    read -r arch format host <<<"$entry"
    dir="$top/$arch"
    for file in bin/dcaxis.dll bin/dcaxis-profile.dll bin/dcaxis.exe lib/dcaxis.lib lib/dcaxis.def include/dcaxis.h include/dcaxis_version.h; do
        check "$arch: it holds $file" test -s "$dir/$file"
    done
    check "$arch: the DLL is $format" sh -c "$host-objdump -f '$dir/bin/dcaxis.dll' | grep -q 'file format $format\$'"
    check "$arch: the .def file lists every export" sh -c "test \$(grep -c '^    [a-z_]*\$' '$dir/lib/dcaxis.def') -eq 50"

    # Built from the zip's files alone: its header, its import library.
    cat >"$work/client_$arch.c" <<'C'
#include <stdio.h>
#include <dcaxis.h>
int main(void) {
    /* No COM99 here: the open fails cleanly, after the DLL's lock came up. */
    int32_t device = open_raw_device("\\\\.\\COM99");
    printf("%s %d %d\n", DCAXIS_VERSION_STRING, (int)device, (int)reset_locks());
    return 0;
}
C
    check "$arch: a client builds against the zip's header and import library" \
        "$host-gcc-posix" -static -I"$dir/include" -o "$dir/bin/client.exe" "$work/client_$arch.c" -L"$dir/lib" -l:dcaxis.lib
    check "$arch: under wine the client loads the zip's DLL and calls it" \
        sh -c "cd '$dir/bin' && wine ./client.exe </dev/null | tr -d '\r' | grep -qx '$version -1 0'"
    rm -f "$dir/bin/client.exe"
    check "$arch: dcaxis.exe --help runs from the zip under wine" \
        sh -c "cd '$dir/bin' && wine ./dcaxis.exe --help </dev/null | grep -qi usage"
    # The panel's own options: a build without cpp-httplib has a "ui" without them.
    check "$arch: dcaxis.exe ui --help shows the browser panel built in" \
        sh -c "cd '$dir/bin' && wine ./dcaxis.exe ui --help </dev/null | grep -q -- --no-browser"
    check "$arch: the Python package carries the $format DLL" \
        sh -c "$host-objdump -f '$top/python/dcaxis/$arch/dcaxis.dll' | grep -q 'file format $format\$'"
    check "$arch: the Python package carries the profile library's $format DLL" \
        sh -c "$host-objdump -f '$top/python/dcaxis/$arch/dcaxis-profile.dll' | grep -q 'file format $format\$'"
done

[ $failures -eq 0 ] && echo "the Windows zip holds both architectures, and their DLLs load under wine"
[ $failures -eq 0 ]
