#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present, then the browser panel's npm packages (cli/ui, from its
# package-lock.json). Usage: scripts/setup.sh [native|all]   (default: all)
#   native  compilers, CMake, GoogleTest, Google Benchmark, CLI11, nlohmann-json,
#           Python tests, cpp-httplib, Node.js and chromium for the panel's tests
#   all     also mingw-w64 and wine for the 32-bit Windows DLL
set -euo pipefail

want=${1:-all}
packages=(cmake make g++ clang libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-pytest binutils pkg-config libcli11-dev nlohmann-json3-dev
          libcpp-httplib-dev chromium)
# Node.js may come from elsewhere than Debian (with npm inside); only a machine
# without it gets Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi
if [ "$want" = all ]; then
    packages+=(g++-mingw-w64-i686 wine wine32:i386)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages: ${missing[*]}; install them (as root) and run again" >&2
        exit 1
    fi
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The panel's chart library and the browser tests' driver, exactly as locked;
# skipped while node_modules matches the lock file.
ui="$(cd "$(dirname "$0")/.." && pwd)/cli/ui"
if ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.dcaxis-lock"; then
    (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$ui/package-lock.json" "$ui/node_modules/.dcaxis-lock"
fi
