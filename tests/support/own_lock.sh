#!/bin/sh
# Runs one test with a library lock of its own: DCAXIS_PRIVATE_LOCK_DIR, the
# library's one setting for that, names a new directory of mode 0700 that
# holds the test's lock file instead of the user's lock in the home, so that
# tests side by side (ctest -j), a second test run and every other program of
# the user never meet. Nothing else is hidden or changed: the test runs where
# it is, from any folder. ctest runs every test of the native builds through
# this (cmake/test_launcher.cmake), and scripts/test.sh the suites that run
# programs outside ctest.
#   own_lock.sh PROGRAM [ARGS...]
set -eu
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
lock_dir=$(mktemp -d "${TMPDIR:-/tmp}/dcaxis-lock.XXXXXX")
trap 'rm -rf "$lock_dir"' EXIT
status=0
DCAXIS_PRIVATE_LOCK_DIR=$lock_dir "$@" || status=$?
exit $status
