# The 32-bit Windows DLL: dcaxis.dll with an export table of undecorated cdecl
# names taken from the public header, a version resource, and nothing imported
# but system DLLs. Included by the top-level CMakeLists.txt when cross-building.
enable_language(RC)

# Every "DCAXIS_API <type> name(" of the header is exported, so a function added
# there is exported here as on Linux. The functions carry no dllexport: the
# .def file alone decides the export table.
set(DCAXIS_HEADER ${PROJECT_SOURCE_DIR}/include/dcaxis.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DCAXIS_HEADER})
file(STRINGS ${DCAXIS_HEADER} DCAXIS_API_LINES REGEX "^DCAXIS_API[ \t]")
set(DCAXIS_DEF_EXPORTS "")
foreach(line IN LISTS DCAXIS_API_LINES)
  if(line MATCHES "^DCAXIS_API[ \t]+[^(]*[ \t*]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
    string(APPEND DCAXIS_DEF_EXPORTS "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "cannot read an exported function from: ${line}")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/dcaxis.def
  CONTENT "; Generated from include/dcaxis.h; do not edit.\nLIBRARY dcaxis.dll\nEXPORTS\n${DCAXIS_DEF_EXPORTS}")

# The DLL and the test programs in one folder, where Windows looks for a
# program's DLLs first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The core's DLL exports its own interface the same way, from its header.
set(DCAXIS_CORE_HEADER ${PROJECT_SOURCE_DIR}/include/dcaxis_core.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DCAXIS_CORE_HEADER})
file(STRINGS ${DCAXIS_CORE_HEADER} DCAXIS_CORE_API_LINES REGEX "^DCAXIS_CORE_API[ \t]")
set(DCAXIS_CORE_DEF_EXPORTS "")
foreach(line IN LISTS DCAXIS_CORE_API_LINES)
  if(line MATCHES "^DCAXIS_CORE_API[ \t]+[^(]*[ \t*]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
    string(APPEND DCAXIS_CORE_DEF_EXPORTS "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "cannot read an exported function from: ${line}")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/dcaxis-core.def
  CONTENT "; Generated from include/dcaxis_core.h; do not edit.\nLIBRARY dcaxis-core.dll\nEXPORTS\n${DCAXIS_CORE_DEF_EXPORTS}")

configure_file(${PROJECT_SOURCE_DIR}/platform/win32/version.rc.in ${PROJECT_BINARY_DIR}/generated/version.rc @ONLY)

target_sources(dcaxis PRIVATE ${PROJECT_BINARY_DIR}/generated/dcaxis.def ${PROJECT_BINARY_DIR}/generated/version.rc)
target_sources(dcaxis-core PRIVATE ${PROJECT_BINARY_DIR}/generated/dcaxis-core.def)
foreach(target dcaxis dcaxis-core)
  target_link_libraries(${target} PRIVATE setupapi advapi32 uuid)  # uuid: a static library of GUIDs
  set_target_properties(${target} PROPERTIES
    PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endforeach()

if(DCAXIS_BUILD_TESTS)
  # GoogleTest built from its sources for this target; Debian's packaged
  # libraries are for the build machine.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # It defines GTest::gtest and GTest::gtest_main; the tests' find_package(GTest)
  # then takes these instead of searching the cross root, which has none.
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
    "# GoogleTest is built in this project (cmake/win32.cmake).\n")
endif()
