#!/usr/bin/env bash
# The Windows DLLs: cross-built with mingw-w64, the 32-bit one into
# build/windows and the 64-bit one into build/windows64, and the same test
# suite run for each under wine, against the native virtual controller, which
# maps each controller to a COM port of the wine prefix. Called by
# scripts/test.sh; can be run alone.
#   scripts/test-windows.sh [32] [64]     (default: both)
#   scripts/test-windows.sh --run PROGRAM [ARGS...]
#       a program of the 32-bit build/windows/bin run in the same set-up
#       instead of the suite (the benchmarks)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
jobs=$(nproc)
native="$root/build/native"
program=()
if [ "${1:-}" = --run ]; then
    [ $# -ge 2 ] || { echo "usage: $0 --run PROGRAM [ARGS...]" >&2; exit 2; }
    program=("${@:2}")
    set -- 32
fi
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(32 64)
for arch in "${archs[@]}"; do
    case $arch in 32 | 64) ;; *) echo "usage: $0 [32] [64]" >&2; exit 2 ;; esac
done
build_dir() { if [ "$1" = 32 ]; then echo "$root/build/windows"; else echo "$root/build/windows64"; fi; }
toolchain() { if [ "$1" = 32 ]; then echo "$root/cmake/mingw-i686.cmake"; else echo "$root/cmake/mingw-x86_64.cmake"; fi; }

# One 64-bit prefix runs both suites: wine's 32-bit loader runs the 32-bit
# programs in it as WoW64 does on Windows, and one prefix to create, one
# server and one simulator cost less than two of each.
wine_dir="$root/build/windows64/wine"
export WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all WINEARCH=win64

echo "=== windows (${archs[*]}-bit) ==="
# The simulator is a Linux program: the native build's (scripts/test.sh's, when
# it exists), shared by both suites.
if [ ! -f "$native/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j "$jobs" --target dcaxis-sim >/dev/null
for arch in "${archs[@]}"; do
    cmake -S "$root" -B "$(build_dir "$arch")" -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDCAXIS_WINEPREFIX="$WINEPREFIX" >/dev/null
    cmake --build "$(build_dir "$arch")" -j "$jobs" >/dev/null
done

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
if [ ${#program[@]} -gt 0 ]; then
    DCAXIS_SIM_PORT=$port wine "$(build_dir 32)/bin/${program[0]}" "${program[@]:1}" || status=$?
    exit $status
fi
for arch in "${archs[@]}"; do
    echo "--- $arch-bit DLL ---"
    DCAXIS_SIM_PORT=$port ctest --test-dir "$(build_dir "$arch")" --output-on-failure --timeout 300 ${CTEST_SELECT:+-R "$CTEST_SELECT"} || status=1
done
exit $status
