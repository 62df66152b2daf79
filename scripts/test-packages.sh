#!/usr/bin/env bash
# The packages, as a user gets them: scripts/package.sh builds them into dist/
# (reusing the test command's builds), then the Debian package is installed
# into a throwaway root and used, the Python package's wheels are checked and
# the Linux one installed into a fresh virtual environment and used, and the
# Windows zip is unpacked and used under wine; and the source tree is built
# where only CMake and a compiler are installed. Called by scripts/test.sh; can be run alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/package.sh"
status=0
# The source tree as a user without the build's other packages gets it: the
# libraries alone, and each part saying what it misses.
echo "--- the libraries alone, with nothing but CMake and a compiler ---"
library_only=0
"$root/tests/packaging/check_library_only.sh" "$root" "$root/build/library-only" || library_only=$?
[ $library_only -eq 0 ] || [ $library_only -eq 77 ] || status=1

echo "--- the Debian packages ---"
"$root/tests/packaging/check_deb.sh" "$root" "$root"/dist/*.deb || status=1

echo "--- the Python package's source distribution and wheels ---"
DCAXIS_DIST=$root/dist DCAXIS_BUILD=$root/build/native \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/packaging/test_wheels.py" || status=1

echo "--- the Windows zip ---"
# In a wine prefix of its own (made once), as on a user's machine: not the
# Windows suites', whose lock and server their tests have to themselves.
export WINEPREFIX="$root/build/packaging/wine/prefix" WINEARCH=win64
mkdir -p "$WINEPREFIX"
exec {lock_fd}>>"$WINEPREFIX/../run.lock"
flock "$lock_fd"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1 {lock_fd}>&-
    wineserver -w
fi
wineserver -p </dev/null >/dev/null 2>&1 {lock_fd}>&-
"$root/tests/packaging/check_zip.sh" "$root"/dist/dcaxis-*-windows.zip "$root/README.md" "$root/build/native/dcaxis-sim" \
    {lock_fd}>&- || status=1
exit $status
