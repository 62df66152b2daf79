#!/usr/bin/env bash
# Builds the packages into dist/:
#   dist/dcaxis_VERSION-1_amd64.deb       the Linux build (build/native)
#   dist/dcaxis-VERSION-windows.zip       both Windows builds (build/windows, build/windows64)
# from the same build folders the test command uses, configured the same way,
# so that after scripts/test.sh nothing is built twice. Works from a clean tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
jobs=$(nproc)
native="$root/build/native"
windows="$root/build/windows"
windows64="$root/build/windows64"
# The test command's wine prefix (scripts/test-windows.sh); only the tests use it.
wineprefix="$windows64/wine/prefix"

echo "=== packages ==="
cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$native" -j "$jobs" >/dev/null
cmake -S "$root" -B "$windows64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDCAXIS_WINEPREFIX="$wineprefix" >/dev/null
cmake --build "$windows64" -j "$jobs" >/dev/null
cmake -S "$root" -B "$windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDCAXIS_WINEPREFIX="$wineprefix" -DDCAXIS_WINDOWS64_BUILD="$windows64" >/dev/null
cmake --build "$windows" -j "$jobs" >/dev/null

rm -rf "$root/dist"
mkdir -p "$root/dist"
for build in "$native" "$windows"; do
    if ! (cd "$build" && cpack) >"$build/cpack.log" 2>&1; then
        cat "$build/cpack.log" >&2
        exit 1
    fi
done
rm -rf "$root/dist/_CPack_Packages"
ls "$root/dist"
