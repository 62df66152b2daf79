#!/usr/bin/env bash
# The Debian package: installed with dpkg into a throwaway root (its own
# dpkg database; the machine's own is not touched), it holds what it must,
# its programs run, a client builds against it by CMake and by pkg-config and
# drives the packaged virtual controller, its udev rule works, and it goes
# again without leaving a file behind. apt-get must accept it on this machine
# (a simulated install); with CI=true, on CI's throwaway machine, it is also
# really installed with apt-get and purged.
#   check_deb.sh DEB SOURCE_TREE
set -euo pipefail
deb=$(realpath "$1")
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # what, command...
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    fi
}

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
libdir=usr/lib/$multiarch
# What the package holds.
expected=(
    "$libdir/libdcaxis.so.0.1.0" "$libdir/libdcaxis.so.0" "$libdir/libdcaxis.so"
    usr/include/dcaxis.h usr/include/dcaxis_version.h
    "$libdir/pkgconfig/dcaxis.pc" "$libdir/cmake/dcaxis/dcaxisConfig.cmake"
    "$libdir/cmake/dcaxis/dcaxisConfigVersion.cmake" "$libdir/cmake/dcaxis/dcaxisTargets.cmake"
    usr/bin/dcaxis usr/bin/dcaxis-sim usr/lib/udev/rules.d/70-dcaxis.rules
    usr/lib/python3/dist-packages/dcaxis/__init__.py usr/lib/python3/dist-packages/dcaxis/_version.py
    usr/bin/dcaxis-tango usr/lib/python3/dist-packages/dcaxis_tango/device.py
    usr/lib/python3/dist-packages/dcaxis_tango/link.py "usr/lib/systemd/system/dcaxis-tango@.service"
)

control() { dpkg-deb -f "$deb" "$1"; }
check "the library's soname is libdcaxis.so.0, recorded in the package's shlibs" \
    sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./shlibs | grep -qx 'libdcaxis 0 dcaxis (>= 0.1.0-1)'"
check "it depends on the C and C++ runtimes and Python" sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6' && dpkg-deb -f '$deb' Depends | grep -q 'libstdc++6' && dpkg-deb -f '$deb' Depends | grep -q 'python3'"
check "it recommends PyTango, for dcaxis-tango" sh -c "dpkg-deb -f '$deb' Recommends | grep -q 'python3-tango'"
check "ldconfig runs by trigger" sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'"

# ---- installed into a throwaway root ----------------------------------------
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The root has no libc of its own: the dependencies are the machine's. Its
# scripts run outside it, with DPKG_ROOT set, and then leave udev alone.
dpkg_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
check "dpkg installs it into the throwaway root" dpkg_root -i "$deb"
dpkg_root -L dcaxis | sed 's|^/||' | sort >"$work/listed"
for path in "${expected[@]}"; do
    check "it installs /$path" sh -c "grep -qx '$path' '$work/listed' && test -e '$root/$path'"
done

export LD_LIBRARY_PATH="$root/$libdir"
check "dcaxis --help runs from the package" sh -c "'$root/usr/bin/dcaxis' --help | grep -qi usage"
check "the packaged Python package, with the packaged library, reads the packaged controller" bash -c \
    "coproc SIM { exec '$root/usr/bin/dcaxis-sim' --state 2; }
     read -r _ _ port <&\"\${SIM[0]}\"
     PYTHONPATH='$root/usr/lib/python3/dist-packages' DCAXIS_LIBRARY='$root/$libdir/libdcaxis.so.0' /usr/bin/python3 -c '
import sys, dcaxis
assert dcaxis.__version__ == \"0.1.0\", dcaxis.__version__
assert dcaxis.__file__.startswith(\"$root/\"), dcaxis.__file__
with dcaxis.Controller(sys.argv[1]) as controller:
    print(controller.firmware_version())
' \"\$port\"; status=\$?
     echo quit >&\"\${SIM[1]}\"; wait
     exit \$status"
check "dcaxis-sim from the package starts a controller" sh -c "echo quit | '$root/usr/bin/dcaxis-sim' | grep -q '^controller 0 /dev/pts/'"

# A client of the installed files, by CMake and by pkg-config: it opens the
# packaged virtual controller and reads its firmware version.
mkdir -p "$work/client"
cat >"$work/client/client.c" <<'C'
#include <stdio.h>
#include <dcaxis.h>
int main(int argc, char** argv) {
    int32_t device = open_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) return 2;
    int32_t major = -1, minor = -1, release = -1;
    int32_t result = get_firmware_version(device, &major, &minor, &release);
    close_device(device);
    printf("%s %d\n", DCAXIS_VERSION_STRING, (int)result);
    return result == DCAXIS_OK ? 0 : 1;
}
C
cat >"$work/client/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(client C)
find_package(dcaxis 0.1 REQUIRED)
add_executable(client client.c)
target_link_libraries(client PRIVATE dcaxis::dcaxis)
CMAKE
check "a client builds against the package by CMake" sh -c \
    "cmake -S '$work/client' -B '$work/client/build' -DCMAKE_PREFIX_PATH='$root/usr' -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF && cmake --build '$work/client/build'"
check "a client builds against the package by pkg-config" sh -c \
    "cc -o '$work/client/by_pkg_config' '$work/client/client.c' \$(PKG_CONFIG_PATH='$root/$libdir/pkgconfig' PKG_CONFIG_LIBDIR='$root/$libdir/pkgconfig' pkg-config --cflags --libs dcaxis)"
check "the CMake client uses the packaged library" sh -c "ldd '$work/client/build/client' | grep -q '$root/$libdir/libdcaxis.so.0'"
for client in "$work/client/build/client" "$work/client/by_pkg_config"; do
    check "$(basename "$client") drives the packaged virtual controller" bash -c \
        "coproc SIM { exec '$root/usr/bin/dcaxis-sim' --state 2; }
         read -r _ _ port <&\"\${SIM[0]}\"
         '$client' \"\$port\" | grep -qx '0.1.0 0'; status=\$?
         echo quit >&\"\${SIM[1]}\"; wait
         exit \$status"
done
unset LD_LIBRARY_PATH

if [ -x "$source/tests/packaging/check_udev_rule.sh" ]; then
    "$source/tests/packaging/check_udev_rule.sh" "$root/usr/lib/udev/rules.d/70-dcaxis.rules" || {
        status=$?
        [ $status -eq 77 ] || failures=$((failures + 1))
    }
fi

check "dpkg purges it again" dpkg_root --purge dcaxis
check "nothing of it is left in the root" sh -c "test -z \"\$(find '$root' -path '$root/var' -prune -o ! -type d -print)\" && ! test -e '$root/usr'"

# ---- apt-get on this machine ----------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
    check "apt-get accepts it (simulated install)" apt-get install -s -qq "$deb"
    if [ "${CI:-}" = true ]; then
        check "apt-get installs it" apt-get install -y -qq "$deb"
        check "dcaxis --help runs" dcaxis --help
        check "the Python package finds the installed library" /usr/bin/python3 -c "import dcaxis._library as l; assert str(l.find()).endswith('libdcaxis.so.0'), l.find()"
        check "pkg-config finds it where it is installed" pkg-config --exists dcaxis
        check "apt-get purges it" apt-get purge -y -qq dcaxis
        check "no file of it is left" sh -c "! dpkg -s dcaxis 2>/dev/null | grep -q 'Status: install' && ! test -e /usr/include/dcaxis.h && ! test -e /usr/lib/udev/rules.d/70-dcaxis.rules && ! test -e /$libdir/libdcaxis.so.0"
    fi
fi

[ $failures -eq 0 ] && echo "the Debian package installs, serves a client and goes cleanly"
[ $failures -eq 0 ]
