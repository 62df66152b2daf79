# What both Windows toolchain files share; each sets DCAXIS_MINGW_HOST (the
# compilers' prefix) and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: the win32 one has no std::thread or std::mutex, which
# GoogleTest and the tests need.
set(CMAKE_C_COMPILER ${DCAXIS_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DCAXIS_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${DCAXIS_MINGW_HOST}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DCAXIS_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime goes into each binary, so the DLL imports nothing but
# system DLLs and loads on a machine without mingw's runtime DLLs.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

set(DCAXIS_WINEPREFIX "${CMAKE_BINARY_DIR}/wine/prefix" CACHE PATH "The wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${DCAXIS_WINEPREFIX}")
