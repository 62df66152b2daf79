#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Usage: scripts/setup.sh [native|vm|all]   (default: all)
#   native  compilers, CMake, GoogleTest, Google Benchmark, Python tests
#   vm      also QEMU, a static busybox and cpio for the guest on real drivers
#   all     also those, and mingw-w64 and wine for the 32-bit Windows DLL
set -euo pipefail

want=${1:-all}
packages=(cmake make g++ clang libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-pytest binutils pkg-config)
if [ "$want" = vm ] || [ "$want" = all ]; then
    packages+=(qemu-system-x86 busybox-static cpio)
fi
if [ "$want" = all ]; then
    packages+=(g++-mingw-w64-i686 wine wine32:i386)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
