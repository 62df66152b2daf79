#!/usr/bin/env bash
# The main job: build the library and drive a virtual controller with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" native
build="$root/build/demo"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDCAXIS_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target dcaxis-sim dcaxis-demo; } >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    exit 1
fi

# The simulator prints its port, then serves until its input closes.
coproc SIM { exec "$build/dcaxis-sim" --state 2; }
read -r _ _ port <&"${SIM[0]}"
echo "virtual controller on $port"
status=0
"$build/dcaxis-demo" "$port" || status=$?
echo quit >&"${SIM[1]}"
wait "$SIM_PID" || true
exit $status
