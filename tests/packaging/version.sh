#!/usr/bin/env bash
# Prints the library's version, MAJOR.MINOR.PATCH, from include/dcaxis_version.h
# of the source tree named (default: this script's), its one place, so that
# the package checks expect what the build took from there.
#   version.sh [SOURCE_TREE]
set -euo pipefail
source=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
for part in MAJOR MINOR PATCH; do
    number=$(sed -n "s/^#define DCAXIS_VERSION_$part \([0-9][0-9]*\)$/\1/p" "$source/include/dcaxis_version.h")
    [ -n "$number" ] || { echo "version.sh: no DCAXIS_VERSION_$part in $source/include/dcaxis_version.h" >&2; exit 1; }
    echo "$number"
done | paste -sd.
