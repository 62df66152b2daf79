#!/usr/bin/env bash
# The first C example of README.md's "Using the library", as a reader copies it:
# compiled by the command given (the example's file and -o come first, then
# the given arguments), then run against a virtual controller in the
# background, whose port it takes as its argument.
#   readme_c_example.sh README.md WORK_DIR SIMULATOR COMPILER [ARGUMENTS...]
set -euo pipefail
readme=$1 work=$2 simulator=$3 compiler=$4
shift 4
mkdir -p "$work"
sed -n '/^## Using the library/,/^## [^U]/p' "$readme" |
    awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' >"$work/example.c"
grep -q 'int main' "$work/example.c" || { echo "no C example with a main in $readme" >&2; exit 1; }
"$compiler" "$work/example.c" -o "$work/example" "$@"
coproc SIM { exec "$simulator" --background; }
trap 'kill "$SIM_PID" 2>/dev/null || true' EXIT
read -r _ _ port <&"${SIM[0]}"
"$work/example" "$port" | tee "$work/example.out"
grep -qx 'position [0-9-]*' "$work/example.out"
