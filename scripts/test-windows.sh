#!/usr/bin/env bash
# The 32-bit Windows DLL: cross-built with mingw-w64 into build/windows and
# tested under wine, in a wine prefix of its own inside that folder, against
# the native virtual controller, which maps each controller to a COM port of
# the prefix. Called by scripts/test.sh; can be run alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
jobs=$(nproc)
native="$root/build/native"
windows="$root/build/windows"
wine_dir="$windows/wine"

echo "=== windows ==="
# The simulator is a Linux program: the native build's (scripts/test.sh's, when it exists).
if [ ! -f "$native/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j "$jobs" --target dcaxis-sim >/dev/null
cmake -S "$root" -B "$windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$windows" -j "$jobs" >/dev/null

# The tests break and force the library lock, and the wine prefix is shared by
# every run in this tree: one run at a time on this machine, under its test
# lock, from here to the end. A caller started by `flock LOCK ...` has left us
# its locked descriptor; a new one would wait for ever, so that one is used.
ctest_lock=/tmp/dcaxis-ctest.lock
lock_fd=
for fd in /proc/$$/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "$ctest_lock" ]; then lock_fd=${fd##*/}; fi
done
if [ -z "$lock_fd" ]; then exec {lock_fd}>>"$ctest_lock"; fi
flock "$lock_fd"

export WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all
# English system texts, which the tests compare, whatever the machine's language.
export LC_ALL=C
# No Mono or Gecko: the tests need neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$wine_dir"
# A server left behind by an interrupted run goes first.
if wineserver -k 2>/dev/null; then wineserver -w; fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the wine prefix $WINEPREFIX"
    wineboot -i </dev/null >"$wine_dir/wineboot.log" 2>&1 {lock_fd}>&-
    # The registry reaches the disk when that server ends.
    wineserver -w
fi

sim_pid=
stop_all() {
    if [ -n "$sim_pid" ]; then
        exec {sim_in}>&-  # the end of its input stops the simulator
        wait "$sim_pid" || true
    fi
    wineserver -k 2>/dev/null || true  # this prefix's server only
}
trap stop_all EXIT

# A server of our own that outlives each test program, started with its output
# in a file: one that a test program started would hold ctest's output pipe,
# and every test would wait for it. Neither it nor the simulator keeps the
# test lock.
wineserver -p </dev/null >"$wine_dir/wineserver.log" 2>&1 {lock_fd}>&-
wine cmd /c exit </dev/null >"$wine_dir/warm-up.log" 2>&1 {lock_fd}>&-

# The simulator serves until its standard input closes; it prints its port once
# it accepts connections.
coproc SIM { exec "$native/dcaxis-sim" --serve 0 --wine-prefix "$WINEPREFIX" 2>"$wine_dir/sim.log" {lock_fd}>&-; }
sim_pid=$SIM_PID
sim_in=${SIM[1]}
read -r ready port <&"${SIM[0]}" || true
if [ "${ready:-}" != listening ]; then
    echo "the simulator did not start:" >&2
    cat "$wine_dir/sim.log" >&2
    exit 1
fi

status=0
DCAXIS_SIM_PORT=$port ctest --test-dir "$windows" --output-on-failure --timeout 300 ${CTEST_SELECT:+-R "$CTEST_SELECT"} || status=1
exit $status
