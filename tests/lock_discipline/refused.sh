#!/bin/sh
# Passes when building the target fails on the thread-safety analysis, and on
# nothing else: a missing include would fail the build too.
# Usage: refused.sh BUILD TARGET
set -u
if output=$(cmake --build "$1" --target "$2" 2>&1); then
    echo "$2 compiled: the lock discipline is not checked"
    exit 1
fi
echo "$output" | grep -E "error: .*requires holding library lock 'library_lock'" && exit 0
echo "$output"
echo "$2 failed for another reason than the lock discipline"
exit 1
