#!/usr/bin/env bash
# Every test, as suites that run side by side: the native library (plain, on
# the real serial drivers of a QEMU guest, under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threading and lock tests under clang's
# ThreadSanitizer), the Python bindings and the examples, the TANGO device
# server, the axis in the lab frameworks (bluesky, ophyd), a short fuzzing run,
# the 32- and 64-bit Windows DLLs under wine, and the Debian package and the
# Windows zip built from those builds.
#   scripts/test.sh               every suite
#   scripts/test.sh SUITE...      those suites only (the names in the table below)
#   DCAXIS_JOBS=N                 builds and ctest with N jobs instead of every core
#   scripts/test.sh --disturbed   every suite, while other programs use the
#                                 user's real library lock (scripts/disturb.sh)
# Each build is configured and built once, one after another with every core;
# a suite starts as soon as the builds it tests are there. Each suite's output
# goes to build/test-logs/SUITE.log; a line as each ends, and at the end a
# summary and the log of every suite that failed. The exit status is 0 only
# when every suite passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --disturbed ]; then
    shift
    exec "$root/scripts/disturb.sh" "$0" "$@"
fi
# shellcheck source=scripts/builds.sh
. "$root/scripts/builds.sh"
jobs=${DCAXIS_JOBS:-$(nproc)}  # every core unless told fewer
logs=$root/build/test-logs
own_lock=$root/tests/support/own_lock.sh
installed_package_lock=/run/lock/dcaxis-installed-package.lock

# ---- the suites: name, the builds it tests ---------------------------------
# (all-builds: it starts once every build is made; the TANGO suite's waits for
# events miss their bounds while the machine compiles with every core.)
# A new suite is a line here and a function suite_NAME below, run from the
# tree's root with its output going to its log; it must share nothing with
# the others but the builds (no fixed TCP port, no common prefix or file
# outside its build's folder), and anything of it that uses the library runs
# under $own_lock (ctest does that for each test of a native build).
suite_table="
native      native
vm          native
python      native
tango       native all-builds
frameworks  native
sanitizers  sanitizers
tsan        tsan
fuzz        fuzz
windows32   native windows
windows64   native windows64
packages    native windows windows64
"
# The order of the builds: the ones that the longest suites wait for first.
build_order=(native windows64 windows sanitizers tsan fuzz)

ctest_suite() {  # build, ctest arguments...
    local dir
    dir=$(build_dir "$1")
    shift
    (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$ctest_jobs" "$@")
}
suite_native() { ctest_suite native; }
suite_vm() { "$root/tests/vm/run.py" "$(build_dir native)"; }
suite_python() {
    # Debian's interpreter and pytest, whatever python3 comes first on the
    # PATH. Some cases look for the library where the system keeps it, so
    # they share the machine's one installed package with the packages suite,
    # which installs and purges it with CI=true (tests/packaging/check_deb.sh).
    DCAXIS_BUILD=$(build_dir native) DCAXIS_JOBS=$jobs flock -s "$installed_package_lock" \
        "$own_lock" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests"
}
# The TANGO device server: a private MariaDB and DataBaseds on TCP ports the
# suite picks, X displays of Xvfb in its own /tmp. The package it finds is
# the tree's, while the packages suite may install another.
suite_tango() {
    flock -s "$installed_package_lock" "$own_lock" "$root/tests/tango/run.sh" "$(build_dir native)"
}
# The lab frameworks: bluesky's RunEngine with the ophyd and ophyd-async
# devices, in the frameworks' own virtual environment (scripts/setup.sh).
suite_frameworks() { "$own_lock" "$root/tests/frameworks/run.sh" "$(build_dir native)"; }
suite_sanitizers() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_suite sanitizers
}
# clang with ThreadSanitizer: every case labelled "threads" (the lock's, the
# threads', the core's stop, its controllers side by side and its update;
# tests/CMakeLists.txt and tests/core/CMakeLists.txt say which files), in the
# test programs and the helper programs they start; any report fails the test
# that caused it.
# The same build checks the lock discipline (-Werror=thread-safety).
suite_tsan() {
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 die_after_fork=0" ctest_suite tsan -L '^threads$'
}
suite_fuzz() { "$own_lock" "$root/scripts/fuzz.sh" 10; }
suite_windows32() { "$root/scripts/test-windows.sh" 32; }
suite_windows64() { "$root/scripts/test-windows.sh" 64; }
suite_packages() { "$own_lock" "$root/scripts/test-packages.sh"; }

# ---- which suites -------------------------------------------------------------
declare -A needs
all_suites=()
while read -r name builds; do
    [ -n "$name" ] || continue
    needs[$name]=$builds
    all_suites+=("$name")
done <<<"$suite_table"
chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${all_suites[@]}")
for name in "${chosen[@]}"; do
    [ -n "${needs[$name]:-}" ] || { echo "no suite named $name; the suites: ${all_suites[*]}" >&2; exit 2; }
done

# What the chosen suites need, and only that.
"$root/scripts/setup.sh" "${chosen[@]}"

ctest_jobs=$jobs

rm -rf "$logs"
mkdir -p "$logs"
export DCAXIS_BUILT=1  # the scripts the suites run build nothing more
start=$SECONDS
elapsed() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

declare -A suite_of started took result built
running=0
start_suite() {
    local name=$1
    started[$name]=$SECONDS
    echo "--- $name started ($(elapsed $((SECONDS - start))))"
    (
        status=0
        (cd "$root" && "suite_$name") </dev/null >"$logs/$name.log" 2>&1 || status=$?
        echo $((SECONDS - ${started[$name]})) >"$logs/$name.time"
        exit $status
    ) &
    suite_of[$!]=$name
    running=$((running + 1))
}

# The builds one after another, each with every core, in the background of
# the suites already running, and below them in priority: a suite's tests
# wait for states with bounds, which a compiler taking every core would
# stretch on a small machine, while a build only takes the time it is given.
next_build=0
build_pid=
building=
start_next_build() {
    build_pid=
    while [ $next_build -lt ${#build_order[@]} ]; do
        local build=${build_order[$next_build]} name
        next_build=$((next_build + 1))
        for name in "${chosen[@]}"; do
            case " ${needs[$name]} " in
                *" $build "*)
                    echo "=== building $build ($(elapsed $((SECONDS - start))))"
                    (
                        renice -n 10 -p "$BASHPID" >/dev/null
                        configure_build "$build" && build_build "$build" "$jobs"
                    ) </dev/null >"$logs/build-$build.log" 2>&1 &
                    build_pid=$!
                    building=$build
                    return
                    ;;
            esac
        done
    done
}

# Every suite whose builds are all there starts; one whose build failed fails.
start_ready_suites() {
    local name need ready
    for name in "${chosen[@]}"; do
        [ -z "${started[$name]:-}" ] && [ -z "${result[$name]:-}" ] || continue
        ready=1
        for need in ${needs[$name]}; do
            if [ "$need" = all-builds ]; then
                [ -z "$build_pid" ] && [ "$next_build" -ge ${#build_order[@]} ] || ready=0
                continue
            fi
            case ${built[$need]:-} in
                1) ;;
                0) ready=0; result[$name]="FAILED (the $need build failed)"; cp "$logs/build-$need.log" "$logs/$name.log" ;;
                *) ready=0 ;;
            esac
        done
        [ $ready -eq 1 ] || continue
        start_suite "$name"
    done
}

start_next_build
while [ -n "$build_pid" ] || [ $running -gt 0 ]; do
    status=0
    wait -n -p pid || status=$?
    if [ "$pid" = "$build_pid" ]; then
        if [ $status -eq 0 ]; then
            built[$building]=1
        else
            built[$building]=0
            echo "*** the $building build failed: $logs/build-$building.log"
        fi
        start_next_build
    else
        name=${suite_of[$pid]}
        running=$((running - 1))
        took[$name]=$(cat "$logs/$name.time" 2>/dev/null || echo 0)
        if [ $status -eq 0 ]; then result[$name]=passed; else result[$name]="FAILED (exit $status)"; fi
        echo "--- $name ${result[$name]} in $(elapsed "${took[$name]}")"
    fi
    start_ready_suites
done

echo
echo "=== summary ($(elapsed $((SECONDS - start))) in all; logs in $logs)"
failed=0
for name in "${chosen[@]}"; do
    printf '  %-12s %-8s %s\n' "$name" "$(elapsed "${took[$name]:-0}")" "${result[$name]}"
    [ "${result[$name]}" = passed ] || failed=1
done
for name in "${chosen[@]}"; do
    [ "${result[$name]}" = passed ] && continue
    echo
    echo "=== $name: ${result[$name]}; its log ($logs/$name.log) ==="
    cat "$logs/$name.log"
done
exit $failed
