#!/bin/sh
# The installed package serves a client of each library: the CMake package
# (dcaxis::dcaxis, dcaxis::dcaxis-core) and the pkg-config files (dcaxis,
# dcaxis-core) both build a program that calls it, and the core's client
# needs libdcaxis-core alone.
# Usage: check_install.sh BUILD SOURCE VERSION LIBDIR (the last two as CMake has them).
set -eu
build=$1
source=$2
version=$3
libdir=$4
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
mkdir -p "$stage/client"
cat >"$stage/client/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(client C)
find_package(dcaxis $version EXACT REQUIRED)
add_executable(client client.c)
target_link_libraries(client PRIVATE dcaxis::dcaxis)
CMAKE
cp "$source/examples/demo.c" "$stage/client/client.c"
cmake -S "$stage/client" -B "$stage/client/build" -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null
cmake --build "$stage/client/build" >/dev/null
pc_path="$stage/usr/$libdir/pkgconfig"
test "$(PKG_CONFIG_PATH="$pc_path" pkg-config --modversion dcaxis)" = "$version"
cc -o "$stage/client/by_pkg_config" "$source/examples/demo.c" \
    $(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs dcaxis)

# A client of the core: its own target and module, and no other library.
mkdir -p "$stage/core_client"
cat >"$stage/core_client/core_client.c" <<'C'
#include <stdio.h>
#include <dcaxis_core.h>
int main(void) {
    const dcaxis_group_info* status = dcaxis_group_describe(DCAXIS_GROUP_STATUS);
    printf("%s %s %u\n", dcaxis_result_text(DCAXIS_NO_REPLY), status->name, status->field_count);
    return 0;
}
C
cat >"$stage/core_client/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(core_client C)
find_package(dcaxis $version EXACT REQUIRED)
add_executable(core_client core_client.c)
target_link_libraries(core_client PRIVATE dcaxis::dcaxis-core)
CMAKE
cmake -S "$stage/core_client" -B "$stage/core_client/build" -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null
cmake --build "$stage/core_client/build" >/dev/null
test "$(PKG_CONFIG_PATH="$pc_path" pkg-config --modversion dcaxis-core)" = "$version"
cc -o "$stage/core_client/by_pkg_config" "$stage/core_client/core_client.c" \
    $(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs dcaxis-core)
# A sanitizer's build: its library needs its runtime loaded first.
runtime=
if readelf -d "$stage/usr/$libdir/libdcaxis-core.so" | grep -q 'NEEDED.*libasan'; then
    runtime=$(cc -print-file-name=libasan.so)
fi
for client in "$stage/core_client/build/core_client" "$stage/core_client/by_pkg_config"; do
    needed=$(readelf -d "$client" | sed -n 's/.*(NEEDED).*\[\(libdcaxis[^]]*\)\].*/\1/p')
    test "$needed" = "libdcaxis-core.so.${version%%.*}" || { echo "$client needs $needed" >&2; exit 1; }
    out=$(LD_PRELOAD="$runtime" LD_LIBRARY_PATH="$stage/usr/$libdir" "$client")
    test "$out" = "no reply status 9" || { echo "$client printed: $out" >&2; exit 1; }
done
echo "a client of each library builds against the installed package, by CMake and by pkg-config"
