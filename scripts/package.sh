#!/usr/bin/env bash
# Builds the packages into dist/:
#   dist/dcaxis_VERSION-1_amd64.deb       the Linux build (build/native)
#   dist/dcaxis-VERSION-windows.zip       both Windows builds (build/windows, build/windows64)
# from the same build folders the test command uses, configured the same way,
# so that after scripts/test.sh nothing is built twice. Works from a clean tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all
# shellcheck source=scripts/builds.sh
. "$root/scripts/builds.sh"
native=$(build_dir native)
windows=$(build_dir windows)

echo "=== packages ==="
# The 32-bit build's zip takes the 64-bit build's files: that one first.
for build in native windows64 windows; do
    configure_and_build "$build"
done

rm -rf "$root/dist"
mkdir -p "$root/dist"
for build in "$native" "$windows"; do
    if ! (cd "$build" && cpack) >"$build/cpack.log" 2>&1; then
        cat "$build/cpack.log" >&2
        exit 1
    fi
done
rm -rf "$root/dist/_CPack_Packages"
ls "$root/dist"
