#!/usr/bin/env bash
# The benchmarks: every figure a ratio against a baseline measured in the same
# run, printed beside its target. Exits non-zero when a target is missed.
# Usage: scripts/bench.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
native="$root/build/native"
cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j "$(nproc)" --target dcaxis_bench dcaxis_core_bench dcaxis-sim load_helper >/dev/null
status=0
echo "=== native ==="
"$native/dcaxis_bench" "$@" --benchmark_color=false || status=1
echo "=== native, the core ==="
"$native/dcaxis_core_bench" "$@" || status=1
echo "=== TANGO device server ==="
/usr/bin/python3 "$root/bench/tango_bench.py" "$native" "$@" || status=1
echo "=== the lab frameworks: ophyd, bluesky, EPICS ==="
"$root/build/deps/python/frameworks/bin/python" "$root/bench/frameworks_bench.py" "$native" "$@" || status=1
echo "=== windows build under wine ==="
"$root/scripts/test-windows.sh" --run dcaxis_wine_bench.exe "$@" || status=1
exit $status
