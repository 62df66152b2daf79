#!/bin/sh
# The installed package serves a client: the CMake package and the pkg-config
# file both build a program that calls the library.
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
echo "a client builds against the installed package, by CMake and by pkg-config"
