#!/usr/bin/env bash
# The frameworks suite: bluesky's RunEngine driving the ophyd and ophyd-async
# devices on virtual controllers, in the frameworks' virtual environment.
# Usage: tests/frameworks/run.sh [BUILD [PYTEST ARGUMENTS...]]   (default build/native, with
# dcaxis-sim built, and every test of tests/frameworks)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)
python=$root/build/deps/python/frameworks/bin/python
[ -x "$python" ] || { echo "no $python: run scripts/setup.sh first" >&2; exit 1; }
[ $# -gt 1 ] || set -- "$build" "$root/tests/frameworks"
DCAXIS_BUILD="$build" "$python" -m pytest -q -p no:cacheprovider "${@:2}"
