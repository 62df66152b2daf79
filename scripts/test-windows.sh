#!/usr/bin/env bash
# The Windows DLLs: cross-built with mingw-w64, the 32-bit one into
# build/windows and the 64-bit one into build/windows64, and the same test
# suite run for each under wine, against the native virtual controller, which
# maps each controller to a COM port of the build's wine prefix. Called by
# scripts/test.sh, once per architecture, the two side by side; can be run
# alone.
#   scripts/test-windows.sh [32] [64]     (default: both, one after the other)
#   scripts/test-windows.sh --run PROGRAM [ARGS...]
#       a program of the 32-bit build/windows/bin run in the same set-up
#       instead of the suite (the benchmarks)
#
# Each build has a wine prefix of its own (BUILD/wine/prefix, made once),
# with its own server and simulator: the library lock under wine is the
# prefix's named semaphore, so the two suites never share it. Within one
# prefix every test shares that one lock, and some hold or break it on
# purpose, so a build's tests run one at a time; a second run of the same
# tree waits for the prefix (a lock file beside it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
# shellcheck source=scripts/builds.sh
. "$root/scripts/builds.sh"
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
build_of() { if [ "$1" = 32 ]; then echo windows; else echo windows64; fi; }

# The simulator is a Linux program: the native build's.
if [ "${DCAXIS_BUILT:-}" != 1 ]; then
    [ -f "$(build_dir native)/CMakeCache.txt" ] || configure_build native
    cmake --build "$(build_dir native)" -j "$(nproc)" --target dcaxis-sim >/dev/null
    # The 32-bit zip takes the 64-bit build's files: that one first.
    for build in windows64 windows; do
        for arch in "${archs[@]}"; do
            [ "$(build_of "$arch")" = "$build" ] && configure_and_build "$build"
        done
    done
fi

# English system texts, which the tests compare, whatever the machine's language.
# Wine's own messages off, but for what it says of a crash (err+seh: the
# exception and where), so that a program that dies under a test leaves a
# trace in the suite's log.
export LC_ALL=C WINEDEBUG=-all,err+seh
# No Mono or Gecko: the tests need neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

run_arch() (  # arch; in a subshell of its own: its prefix, server and simulator
    local arch=$1 build dir wine_dir
    build=$(build_of "$arch")
    dir=$(build_dir "$build")
    wine_dir=$dir/wine
    export WINEPREFIX=$wine_dir/prefix
    mkdir -p "$wine_dir"
    exec {lock_fd}>>"$wine_dir/run.lock"
    flock "$lock_fd"
    # A server left behind by an interrupted run goes first.
    if wineserver -k 2>/dev/null; then wineserver -w; fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "creating the wine prefix $WINEPREFIX"
        # A 32-bit prefix for the 32-bit build: half the size of a 64-bit one.
        WINEARCH=win$arch wineboot -i </dev/null >"$wine_dir/wineboot.log" 2>&1 {lock_fd}>&-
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

    # A server of our own that outlives each test program, started with its
    # output in a file: one that a test program started would hold ctest's
    # output pipe, and every test would wait for it. Neither it nor the
    # simulator keeps the prefix's lock file.
    wineserver -p </dev/null >"$wine_dir/wineserver.log" 2>&1 {lock_fd}>&-
    wine cmd /c exit </dev/null >"$wine_dir/warm-up.log" 2>&1 {lock_fd}>&-

    # The simulator serves until its standard input closes; it prints its
    # port once it accepts connections.
    coproc SIM { exec "$(build_dir native)/dcaxis-sim" --serve 0 --wine-prefix "$WINEPREFIX" 2>"$wine_dir/sim.log" {lock_fd}>&-; }
    sim_pid=$SIM_PID
    sim_in=${SIM[1]}
    read -r ready port <&"${SIM[0]}" || true
    if [ "${ready:-}" != listening ]; then
        echo "the simulator did not start:" >&2
        cat "$wine_dir/sim.log" >&2
        exit 1
    fi

    if [ ${#program[@]} -gt 0 ]; then
        DCAXIS_SIM_PORT=$port wine "$dir/bin/${program[0]}" "${program[@]:1}"
        exit
    fi
    echo "--- $arch-bit DLL ---"
    # shellcheck disable=SC2086 # CTEST_SELECT: a ctest -R pattern
    DCAXIS_SIM_PORT=$port ctest --test-dir "$dir" --output-on-failure --timeout 300 ${CTEST_SELECT:+-R "$CTEST_SELECT"}
)

echo "=== windows (${archs[*]}-bit) ==="
status=0
for arch in "${archs[@]}"; do
    run_arch "$arch" || status=1
done
exit $status
