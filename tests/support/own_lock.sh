#!/bin/sh
# Runs one test with a library lock of its own: in a mount namespace with
# private, empty /dev/shm, /tmp and /run/user, and XDG_RUNTIME_DIR in the
# private /run/user (or /tmp where the machine has no /run/user), so the lock's
# semaphore and holder's mark are the test's alone, whatever another test, a
# second test run or any other program of the user does with theirs. ctest
# runs every test of the native builds through this (cmake/test_launcher.cmake).
#   own_lock.sh PROGRAM [ARGS...]
#   own_lock.sh --check      exit 0 when a namespace can be made here
# As root: unshare -m. As a user: unshare -rm, which maps the user to root in a
# new user namespace to mount there, and then a second user namespace inside
# it that maps the user back, so the test runs with its own uid and gid as
# usual. Where neither works the program runs unchanged, sharing the user's
# lock, after a line on standard error; scripts/test.sh then runs the tests
# one at a time.
set -eu

if [ "${DCAXIS_OWN_LOCK_STAGE:-}" = mount ]; then
    unset DCAXIS_OWN_LOCK_STAGE
    mount -t tmpfs -o mode=1777 dcaxis-shm /dev/shm
    mount -t tmpfs -o mode=1777 dcaxis-tmp /tmp
    uid=${DCAXIS_OWN_LOCK_UID:-$(id -u)}
    gid=${DCAXIS_OWN_LOCK_GID:-$(id -g)}
    if [ -d /run/user ]; then
        mount -t tmpfs -o mode=755 dcaxis-run-user /run/user
        runtime=/run/user/$uid
    else
        runtime=/tmp/runtime-$uid
    fi
    mkdir -m 700 "$runtime"
    XDG_RUNTIME_DIR=$runtime
    export XDG_RUNTIME_DIR
    if [ -n "${DCAXIS_OWN_LOCK_UID:-}" ]; then
        # Back to the user's own ids, in a user namespace inside this one
        # (what this one made as its root is the user's already).
        unset DCAXIS_OWN_LOCK_UID DCAXIS_OWN_LOCK_GID
        exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
    fi
    exec "$@"
fi

self=$0
exec_namespace=
namespace() {  # runs the rest in a new mount namespace
    if [ "$(id -u)" -eq 0 ]; then
        $exec_namespace unshare --mount --propagation private env DCAXIS_OWN_LOCK_STAGE=mount "$@"
    else
        $exec_namespace unshare --user --map-root-user --mount --propagation private \
            env DCAXIS_OWN_LOCK_STAGE=mount DCAXIS_OWN_LOCK_UID="$(id -u)" DCAXIS_OWN_LOCK_GID="$(id -g)" "$@"
    fi
}

if [ "${1:-}" = --check ]; then
    namespace "$self" sh -c 'test "$(id -u)" = "$0" && test -n "$XDG_RUNTIME_DIR"' "$(id -u)" 2>/dev/null
    exit
fi
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [ARGS...] | --check" >&2; exit 2; }
if command -v unshare >/dev/null && namespace "$self" true 2>/dev/null; then
    exec_namespace=exec
    namespace "$self" "$@"
fi
echo "own_lock.sh: no mount namespace here (unshare -m or -rm refused): this test shares the user's lock" >&2
exec "$@"
