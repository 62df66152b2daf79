#!/usr/bin/env bash
# The Debian packages, split as Debian splits a library (libdcaxis0,
# libdcaxis-dev, dcaxis, python3-dcaxis): lintian finds nothing to warn of;
# installed with dpkg into a throwaway root (its own dpkg database; the
# machine's own is not touched), each holds what it must with its copyright
# and changelog, the programs run, a client builds against them by CMake and
# by pkg-config and drives the packaged virtual controller, the udev rule
# works, and they go again without leaving a file behind. apt-get must accept
# them on this machine (a simulated install); with CI=true, on CI's throwaway
# machine, they are also really installed with apt-get and purged.
#   check_deb.sh SOURCE_TREE DEB...
set -euo pipefail
source=$1
shift
debs=()
for deb in "$@"; do debs+=("$(realpath "$deb")"); done
packages=(libdcaxis0 libdcaxis-dev dcaxis python3-dcaxis dcaxis-tango)
version=$("$source/tests/packaging/version.sh" "$source")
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
# What each package holds, by package.
declare -A expected=(
    [libdcaxis0]="$libdir/libdcaxis.so.$version $libdir/libdcaxis.so.0 $libdir/libdcaxis-profile.so.0"
    [libdcaxis-dev]="$libdir/libdcaxis.so usr/include/dcaxis.h usr/include/dcaxis_version.h usr/include/dcaxis_profile.h
        $libdir/pkgconfig/dcaxis.pc $libdir/cmake/dcaxis/dcaxisConfig.cmake
        $libdir/cmake/dcaxis/dcaxisConfigVersion.cmake $libdir/cmake/dcaxis/dcaxisTargets.cmake"
    [dcaxis]="usr/bin/dcaxis usr/bin/dcaxis-sim usr/lib/udev/rules.d/70-dcaxis.rules
        usr/share/man/man1/dcaxis.1.gz usr/share/man/man1/dcaxis-sim.1.gz"
    [python3-dcaxis]="usr/lib/python3/dist-packages/dcaxis/__init__.py usr/lib/python3/dist-packages/dcaxis/_version.py"
    [dcaxis-tango]="usr/bin/dcaxis-tango usr/lib/python3/dist-packages/dcaxis_tango/device.py
        usr/lib/python3/dist-packages/dcaxis_tango/link.py usr/lib/systemd/system/dcaxis-tango@.service
        usr/share/man/man1/dcaxis-tango.1.gz"
)
deb_of() {  # package name -> its file
    local deb
    for deb in "${debs[@]}"; do
        if [ "$(dpkg-deb -f "$deb" Package)" = "$1" ]; then echo "$deb"; return; fi
    done
    echo "no package $1 among ${debs[*]}" >&2
    return 1
}
for package in "${packages[@]}"; do
    check "there is the package $package" deb_of "$package"
done
library_deb=$(deb_of libdcaxis0)
check "lintian finds no error and nothing to warn of" lintian --fail-on error,warning "${debs[@]}"
check "the library's soname is libdcaxis.so.0, recorded in libdcaxis0's shlibs" \
    sh -c "dpkg-deb --ctrl-tarfile '$library_deb' | tar -xO ./shlibs | grep -qx 'libdcaxis 0 libdcaxis0 (>= $version-1)'"
check "ldconfig runs by trigger" sh -c "dpkg-deb --ctrl-tarfile '$library_deb' | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'"
# package | what its Depends must name
for entry in "libdcaxis0 libc6" "libdcaxis0 libstdc++6" "libdcaxis-dev libdcaxis0 (= $version-1)" \
             "dcaxis libdcaxis0 (= $version-1)" "python3-dcaxis python3" "python3-dcaxis libdcaxis0" \
             "dcaxis-tango python3-tango" "dcaxis-tango python3-dcaxis"; do
    read -r package dependency <<<"$entry"
    check "$package depends on $dependency" sh -c "dpkg-deb -f '$(deb_of "$package")' Depends | grep -qF '$dependency'"
done
check "each package has a description of its own" sh -c \
    "for deb in ${debs[*]}; do dpkg-deb -f \$deb Description | head -1; done | sort | uniq -d | grep -q . && exit 1; exit 0"
for package in python3-dcaxis dcaxis-tango; do
    check "$package is for every architecture" sh -c "dpkg-deb -f '$(deb_of "$package")' Architecture | grep -qx all"
done
check "only dcaxis-tango needs TANGO" sh -c \
    "for deb in ${debs[*]}; do dpkg-deb -f \$deb Package Depends | tr '\n' ' '; echo; done | grep python3-tango | grep -qv '^Package: dcaxis-tango ' && exit 1; exit 0"

# ---- installed into a throwaway root ----------------------------------------
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The root has no libc of its own: the dependencies are the machine's. Its
# scripts run outside it, with DPKG_ROOT set, and then leave udev alone.
dpkg_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
check "dpkg installs them into the throwaway root" dpkg_root -i "${debs[@]}"
for package in "${packages[@]}"; do
    dpkg_root -L "$package" | sed 's|^/||' | sort >"$work/listed"
    for path in ${expected[$package]} "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.Debian.gz"; do
        check "$package installs /$path" sh -c "grep -qx '$path' '$work/listed' && test -e '$root/$path'"
    done
done
for program in dcaxis dcaxis-sim; do
    check "the manual page of $program is its own help, under its name" sh -c \
        "zcat '$root/usr/share/man/man1/$program.1.gz' | grep -q '^\\.TH $(echo "$program" | tr a-z A-Z) \"1\"' &&
         ! zcat '$root/usr/share/man/man1/$program.1.gz' | grep -q semaphore"
done
check "the changelog names this version" sh -c "zcat '$root/usr/share/doc/dcaxis/changelog.Debian.gz' | head -1 | grep -qx 'dcaxis ($version-1) unstable; urgency=medium'"

export LD_LIBRARY_PATH="$root/$libdir"
check "dcaxis --help runs from the package" sh -c "'$root/usr/bin/dcaxis' --help | grep -qi usage"
check "the packaged Python package, with the packaged library, reads the packaged controller" bash -c \
    "coproc SIM { exec '$root/usr/bin/dcaxis-sim' --state 2; }
     read -r _ _ port <&\"\${SIM[0]}\"
     PYTHONPATH='$root/usr/lib/python3/dist-packages' DCAXIS_LIBRARY='$root/$libdir/libdcaxis.so.0' /usr/bin/python3 -c '
import sys, dcaxis
assert dcaxis.__version__ == \"$version\", dcaxis.__version__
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
         '$client' \"\$port\" | grep -qx '$version 0'; status=\$?
         echo quit >&\"\${SIM[1]}\"; wait
         exit \$status"
done
# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
check "README.md's C example builds against the packages and drives the packaged controller" \
    "$source/tests/readme_c_example.sh" "$source/README.md" "$work/readme" "$root/usr/bin/dcaxis-sim" cc \
    $(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" pkg-config --cflags --libs dcaxis)
unset LD_LIBRARY_PATH

if [ -x "$source/tests/packaging/check_udev_rule.sh" ]; then
    "$source/tests/packaging/check_udev_rule.sh" "$root/usr/lib/udev/rules.d/70-dcaxis.rules" || {
        status=$?
        [ $status -eq 77 ] || failures=$((failures + 1))
    }
fi

check "dpkg purges them again" dpkg_root --purge "${packages[@]}"
check "nothing of it is left in the root" sh -c "test -z \"\$(find '$root' -path '$root/var' -prune -o ! -type d -print)\" && ! test -e '$root/usr'"

# ---- apt-get on this machine ----------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
    check "apt-get accepts them (simulated install)" apt-get install -s -qq "${debs[@]}"
    if [ "${CI:-}" = true ]; then
        # The machine has one installed package: another run's install and
        # purge wait for this one's (and for anyone's dpkg).
        exec {installed_fd}>>/run/lock/dcaxis-installed-package.lock
        flock "$installed_fd"
        apt_wait=(-o DPkg::Lock::Timeout=300)
        check "apt-get installs them" apt-get "${apt_wait[@]}" install -y -qq "${debs[@]}"
        check "dcaxis --help runs" dcaxis --help
        check "the Python package finds the installed library" /usr/bin/python3 -c "import dcaxis._library as l; assert str(l.find()).endswith('libdcaxis.so.0'), l.find()"
        check "pkg-config finds it where it is installed" pkg-config --exists dcaxis
        check "apt-get purges them" apt-get "${apt_wait[@]}" purge -y -qq "${packages[@]}"
        check "no file of them is left" sh -c "! dpkg -s dcaxis libdcaxis0 2>/dev/null | grep -q 'Status: install' && ! test -e /usr/include/dcaxis.h && ! test -e /usr/lib/udev/rules.d/70-dcaxis.rules && ! test -e /$libdir/libdcaxis.so.0"
        exec {installed_fd}>&-
    fi
fi

[ $failures -eq 0 ] && echo "the Debian packages install, serve a client and go cleanly"
[ $failures -eq 0 ]
