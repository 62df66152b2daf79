#!/usr/bin/env bash
# The TANGO device server's suite: one private MariaDB and DataBaseds for the
# session, dcaxis-tango servers in front of virtual controllers, a PyTango
# client and a Taurus form under Xvfb (its screenshot: BUILD/tango/taurus-form.png).
# Usage: tests/tango/run.sh [BUILD]   (default build/native, with dcaxis-sim and the tool built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)
# Debian's interpreter, which python3-tango and python3-taurus serve.
DCAXIS_BUILD="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/tango"
