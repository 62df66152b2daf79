#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Usage: scripts/setup.sh [native|vm|all]   (default: all)
#   native  compilers, CMake, GoogleTest, Google Benchmark, CLI11, nlohmann-json, Python tests
#   vm      also QEMU, a static busybox and cpio for the guest on real drivers
#   all     also those, mingw-w64 and wine for the 32- and 64-bit Windows DLLs,
#           and the tools the packages and their tests need
set -euo pipefail

want=${1:-all}
packages=(cmake make g++ clang libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          nlohmann-json3-dev
          python3 python3-pytest binutils pkg-config)
if [ "$want" = vm ] || [ "$want" = all ]; then
    packages+=(qemu-system-x86 busybox-static cpio)
fi
packages+=(python3-venv)  # the test that installs the Python bindings with pip
if [ "$want" = all ]; then
    packages+=(g++-mingw-w64-i686 wine wine32:i386)
fi
# The 64-bit DLL and its wine loader; the packages and the remote-controller test.
if [ "$want" = all ]; then packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev file zip unzip udev ser2net socat iproute2); fi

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
