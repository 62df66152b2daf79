#!/usr/bin/env bash
# Every test: the native library (plain, on the real serial drivers of a QEMU
# guest, then under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# threading and lock tests under clang's ThreadSanitizer), the Python bindings
# and the examples against the plain build, then the 32- and 64-bit Windows
# DLLs under wine, then the Debian package and the Windows zip built from
# those builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
jobs=$(nproc)
failed=0

# CTEST_SELECT: a ctest -R pattern; BUILD_TARGETS: build only these.
run_suite() {  # name, build dir, extra cmake arguments...
    local name=$1 dir=$2
    shift 2
    echo "=== $name ==="
    cmake -S "$root" -B "$dir" "$@" >/dev/null
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$dir" -j "$jobs" ${BUILD_TARGETS:+--target $BUILD_TARGETS} >/dev/null
    # One test at a time: the lock tests break and force the one system-wide lock.
    (cd "$dir" && ctest --output-on-failure --timeout 300 ${CTEST_SELECT:+-R "$CTEST_SELECT"}) || failed=1
}

run_suite native "$root/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== real kernel drivers (the native build in a QEMU guest) ==="
"$root/tests/vm/run.py" "$root/build/native" || failed=1
echo "=== python bindings and examples ==="
# Debian's interpreter and pytest, whatever python3 comes first on the PATH.
DCAXIS_BUILD="$root/build/native" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests" || failed=1
echo "=== TANGO device server (a private MariaDB and DataBaseds) ==="
"$root/tests/tango/run.sh" "$root/build/native" || failed=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite sanitizers "$root/build/sanitizers" -DCMAKE_BUILD_TYPE=Debug -DDCAXIS_SANITIZE=ON
# clang with ThreadSanitizer: the threading and lock tests, in this program and
# in the helper programs they start, and the core's stop, its controllers side
# by side and its update; any report fails the test that caused it.
# The same build checks the lock discipline (-Werror=thread-safety).
TSAN_OPTIONS="halt_on_error=1 exitcode=66 die_after_fork=0" \
CTEST_SELECT='library_lock|holder_death|lock_load|forked_child|signal_handler_call|foreign_semaphore|no_other_call|lock_discipline|stop_cuts_in|stop_from_a_handler|two_controllers|core_processes|core_update' \
BUILD_TARGETS='dcaxis dcaxis_tests test_helper load_helper dcaxis-core dcaxis_core_tests core_client' \
    run_suite tsan "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDCAXIS_TSAN=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
echo "=== fuzzing (a short run from the seeds) ==="
"$root/scripts/fuzz.sh" 10 || failed=1
"$root/scripts/test-windows.sh" || failed=1
"$root/scripts/test-packages.sh" || failed=1
exit $failed
