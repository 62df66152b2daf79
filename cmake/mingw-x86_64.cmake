# Cross-building the 64-bit Windows DLL on Debian with mingw-w64:
#   cmake -S . -B build/windows64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
# Test programs run under wine's 64-bit loader, in a prefix of their own inside
# the build tree. Everything else is as for the 32-bit DLL.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(DCAXIS_MINGW_HOST x86_64-w64-mingw32)  # also the prefix of the binutils the tests use
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
