# The test suite of the Windows build, included by tests/CMakeLists.txt. The
# tests run under wine (the toolchain's emulator) and reach the virtual
# controller, a native program, through COM ports of the test prefix: the
# test command starts `dcaxis-sim --serve` and gives its port in DCAXIS_SIM_PORT.
target_sources(dcaxis_tests PRIVATE
  support/session_remote.cpp support/process_win32.cpp ${PROJECT_SOURCE_DIR}/sim/wire.cpp
  support/open_handles_win32.cpp support/fake_host_win32.cpp)
# ntdll: the system's handle table, which open_handle_count reads.
target_link_libraries(dcaxis_tests PRIVATE ws2_32 ntdll)

# What only the Windows side has: its device listing and line settings, seen
# through the system's own calls.
file(GLOB DCAXIS_WIN32_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/*_test.cpp)
target_sources(dcaxis_tests PRIVATE ${DCAXIS_WIN32_TEST_SOURCES}
  ${PROJECT_SOURCE_DIR}/platform/win32/device_list.cpp ${PROJECT_SOURCE_DIR}/platform/win32/port.cpp
  ${PROJECT_SOURCE_DIR}/platform/win32/system.cpp)
target_link_libraries(dcaxis_tests PRIVATE setupapi advapi32 uuid)  # uuid: a static library of GUIDs

# Listing the tests needs wine and the prefix, which the test command sets up
# before ctest runs; so they are listed when ctest starts, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The object format the DLL must have: what a client of this architecture loads.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(DCAXIS_PE_FORMAT pei-x86-64)
else()
  set(DCAXIS_PE_FORMAT pei-i386)
endif()
find_program(DCAXIS_OBJDUMP NAMES ${DCAXIS_MINGW_HOST}-objdump REQUIRED)
dcaxis_add_test(NAME exported_symbols
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports_win32.sh ${DCAXIS_OBJDUMP} $<TARGET_FILE:dcaxis>
          ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt ${DCAXIS_PE_FORMAT})

find_program(DCAXIS_WINDRES NAMES ${DCAXIS_MINGW_HOST}-windres REQUIRED)
dcaxis_add_test(NAME version_resource
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_version_resource.sh ${DCAXIS_WINDRES} $<TARGET_FILE:dcaxis>
          ${PROJECT_VERSION})
