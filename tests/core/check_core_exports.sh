#!/bin/sh
# The core's shared library exports exactly the functions its header declares
# (DCAXIS_CORE_API, or the macro given third), and no other symbol at all.
set -eu
library=$1
header=$2
macro=${3:-DCAXIS_CORE_API}
declared=$(sed -n "s/^$macro[^(]*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p" "$header" | sort)
exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
if [ "$exported" != "$declared" ]; then
    echo "exports differ from the functions of $header:"
    printf '%s\n' "$declared" | diff - "$(printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/core-exports.$$"; echo "${TMPDIR:-/tmp}/core-exports.$$")" || true
    rm -f "${TMPDIR:-/tmp}/core-exports.$$"
    exit 1
fi
echo "$(printf '%s\n' "$exported" | wc -l) functions exported, as declared"
