# Cross-building the 32-bit Windows DLL on Debian with mingw-w64:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# Test programs run under wine, in a prefix of their own inside the build tree.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(DCAXIS_MINGW_HOST i686-w64-mingw32)  # also the prefix of the binutils the tests use
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
