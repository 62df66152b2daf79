#!/usr/bin/env bash
# The packages, as a user gets them: scripts/package.sh builds them into dist/
# (reusing the test command's builds), then the Debian package is installed
# into a throwaway root and used, and the Windows zip is unpacked and used
# under wine. Called by scripts/test.sh; can be run alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/package.sh"
status=0
echo "--- the Debian packages ---"
"$root/tests/packaging/check_deb.sh" "$root" "$root"/dist/*.deb || status=1

echo "--- the Windows zip ---"
# In the Windows tests' prefix, under the machine's test lock, as they run
# (scripts/test-windows.sh; the prefix is made there if it is missing).
ctest_lock=/tmp/dcaxis-ctest.lock
lock_fd=
for fd in /proc/$$/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "$ctest_lock" ]; then lock_fd=${fd##*/}; fi
done
if [ -z "$lock_fd" ]; then exec {lock_fd}>>"$ctest_lock"; fi
flock "$lock_fd"
export WINEPREFIX="$root/build/windows64/wine/prefix" WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1 {lock_fd}>&-
    wineserver -w
fi
wineserver -p </dev/null >/dev/null 2>&1 {lock_fd}>&-
"$root/tests/packaging/check_zip.sh" "$root"/dist/dcaxis-*-windows.zip "$root/README.md" {lock_fd}>&- || status=1
exit $status
