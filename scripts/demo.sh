#!/usr/bin/env bash
# The main job: build the library and drive a virtual controller with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" native
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDCAXIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dcaxis-sim dcaxis-demo >/dev/null

# The simulator prints its port, then serves until its input closes.
coproc SIM { exec "$build/dcaxis-sim" --state 2; }
read -r _ _ port <&"${SIM[0]}"
echo "virtual controller on $port"
status=0
"$build/dcaxis-demo" "$port" || status=$?
echo quit >&"${SIM[1]}"
wait "$SIM_PID" || true
exit $status
