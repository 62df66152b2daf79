#!/bin/sh
# The shared library exports exactly the functions listed, and nothing else.
set -eu
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '$2 == "T" { print $3 }' | sort)
if [ "$actual" != "$(sort "$expected")" ]; then
    echo "exported functions differ from $expected:"
    printf '%s\n' "$actual" | diff "$expected" - || true
    exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) functions exported, as listed"
