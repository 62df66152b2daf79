# The parts of the tree beyond the two libraries. The libraries need nothing
# but a C++ compiler and CMake, so `cmake -S . -B build && cmake --build build`
# builds them anywhere; every other part is an option DCAXIS_BUILD_<PART>:
#   AUTO (the default)  built where what it needs is found; where not, configure
#                       says what is missing and where it comes from
#   ON                  built, or configure fails saying what is missing
#   OFF                 left out
# DCAXIS_LIBRARY_ONLY=ON turns every part off that is not asked for (ON).
# Each part's needs are looked for once, here, before any part is added.

option(DCAXIS_LIBRARY_ONLY "Build the libraries alone: every DCAXIS_BUILD_<PART> not ON is off" OFF)

# ---- what the parts need ---------------------------------------------------------
# dcaxis_need(NAME "what it is, and how to get it" VARIABLE...): found when
# every VARIABLE is true.
function(dcaxis_need name missing)
  set(found ON)
  foreach(variable IN LISTS ARGN)
    if(NOT ${variable})
      set(found OFF)
    endif()
  endforeach()
  set(DCAXIS_NEED_${name} ${found} PARENT_SCOPE)
  set(DCAXIS_NEED_${name}_TEXT "${missing}" PARENT_SCOPE)
endfunction()

set(DCAXIS_LINUX_BUILD ON)
if(WIN32)
  set(DCAXIS_LINUX_BUILD OFF)
endif()
dcaxis_need(linux "a Linux build (the Windows tests use the native build's)" DCAXIS_LINUX_BUILD)

# CLI11 and nlohmann-json are Debian's header-only packages. The cross build
# must not search the build machine's /usr/include (its C library headers
# would be taken for mingw's), so it sees only these two folders, through
# links in the build tree (the target dcaxis_header_only).
find_path(DCAXIS_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(DCAXIS_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
dcaxis_need(cli11 "CLI11 (Debian package libcli11-dev)" DCAXIS_CLI11_DIR)
dcaxis_need(json "nlohmann-json (Debian package nlohmann-json3-dev)" DCAXIS_JSON_DIR)
# toml++ is header-only as the profile library uses it (its shared library
# is not linked), so the Windows builds take Debian's headers the same way.
find_path(DCAXIS_TOML_DIR toml++/toml.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
dcaxis_need(toml "toml++ (Debian package libtomlplusplus-dev)" DCAXIS_TOML_DIR)

# Linux links Debian's compiled libcpp-httplib. That is a library for the
# build machine, so the Windows builds compile the header-only httplib.h of
# Debian's source package of the same version instead, which
# `scripts/setup.sh all` puts into build/deps/cpp-httplib.
if(WIN32)
  set(DCAXIS_HTTPLIB_HEADER_DIR ${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib CACHE PATH
      "The folder of the header-only httplib.h for the Windows panel")
  set(HTTPLIB_INCLUDE_DIR ${DCAXIS_HTTPLIB_HEADER_DIR})
  set(DCAXIS_HTTPLIB_FOUND OFF)
  if(EXISTS ${DCAXIS_HTTPLIB_HEADER_DIR}/httplib.h)
    set(DCAXIS_HTTPLIB_FOUND ON)
  endif()
  dcaxis_need(httplib "${DCAXIS_HTTPLIB_HEADER_DIR}/httplib.h (scripts/setup.sh all fetches it)" DCAXIS_HTTPLIB_FOUND)
else()
  find_path(HTTPLIB_INCLUDE_DIR httplib.h)
  find_library(HTTPLIB_LIBRARY cpp-httplib)
  dcaxis_need(httplib "cpp-httplib (Debian package libcpp-httplib-dev)" HTTPLIB_INCLUDE_DIR HTTPLIB_LIBRARY)
endif()

set(DCAXIS_UPLOT_DIR ${PROJECT_SOURCE_DIR}/cli/ui/node_modules/uplot/dist)
set(DCAXIS_UPLOT_FOUND OFF)
if(EXISTS ${DCAXIS_UPLOT_DIR}/uPlot.iife.min.js)
  set(DCAXIS_UPLOT_FOUND ON)
endif()
dcaxis_need(uplot "uPlot (run scripts/setup.sh: npm ci in cli/ui)" DCAXIS_UPLOT_FOUND)

if(WIN32)
  # Built from its sources for the target (cmake/win32_googletest.cmake):
  # Debian's packaged libraries are for the build machine.
  set(DCAXIS_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for the Windows tests")
  set(DCAXIS_GOOGLETEST_FOUND OFF)
  if(EXISTS ${DCAXIS_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    set(DCAXIS_GOOGLETEST_FOUND ON)
  endif()
  dcaxis_need(gtest "GoogleTest's sources in ${DCAXIS_GOOGLETEST_SOURCE_DIR} (Debian package googletest)"
    DCAXIS_GOOGLETEST_FOUND)
else()
  find_package(GTest QUIET)
  dcaxis_need(gtest "GoogleTest (Debian package libgtest-dev)" GTest_FOUND)
endif()

find_package(benchmark QUIET)
dcaxis_need(benchmark "Google Benchmark (Debian package libbenchmark-dev)" benchmark_FOUND)

# Debian's interpreter, whose dist-packages the Python package goes into.
find_program(DCAXIS_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
dcaxis_need(python3 "Python 3 (Debian package python3)" DCAXIS_PYTHON)

find_program(DCAXIS_DPKG_SHLIBDEPS dpkg-shlibdeps NO_CMAKE_FIND_ROOT_PATH)
dcaxis_need(shlibdeps "dpkg-shlibdeps (Debian package dpkg-dev)" DCAXIS_DPKG_SHLIBDEPS)

# ---- the parts -------------------------------------------------------------------------
# dcaxis_part(OPTION "what it builds" NEEDS need-or-part... [WITH OPTION]):
# sets OPTION to ON or OFF for the rest of the configure. A need is a name of
# dcaxis_need above or the option of a part decided before. WITH: under AUTO
# also only where that part is built (for a part built for another's sake).
function(dcaxis_part option summary)
  cmake_parse_arguments(PARSE_ARGV 2 part "" "WITH" "NEEDS")
  set(${option} AUTO CACHE STRING "${summary}: AUTO (where what it needs is found), ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${option}}" asked)
  if(NOT asked MATCHES "^(AUTO|ON|OFF|YES|NO|TRUE|FALSE|Y|N|1|0)$")
    message(FATAL_ERROR "${option} is \"${${option}}\": AUTO, ON or OFF")
  endif()
  set(off_by "${option}=OFF")
  if(DCAXIS_LIBRARY_ONLY AND asked STREQUAL "AUTO")
    set(asked OFF)
    set(off_by "DCAXIS_LIBRARY_ONLY=ON")
  endif()

  set(missing "")
  foreach(need IN LISTS part_NEEDS)
    if(need MATCHES "^DCAXIS_BUILD_")
      if(NOT ${need})
        list(APPEND missing "${DCAXIS_PART_${need}_TEXT} (${need})")
      endif()
    elseif(NOT DEFINED DCAXIS_NEED_${need})
      message(FATAL_ERROR "dcaxis_part(${option}): no need named ${need}")
    elseif(NOT DCAXIS_NEED_${need})
      list(APPEND missing "${DCAXIS_NEED_${need}_TEXT}")
    endif()
  endforeach()
  list(JOIN missing ", " missing_text)

  if(asked STREQUAL "AUTO")
    if(part_WITH AND NOT ${part_WITH})
      set(built OFF)
      set(line "off: ${DCAXIS_PART_${part_WITH}_TEXT} is not built")
      set(why_not "it is built only with ${DCAXIS_PART_${part_WITH}_TEXT} (${part_WITH})")
    elseif(NOT missing STREQUAL "")
      set(built OFF)
      set(line "off, missing: ${missing_text}")
    else()
      set(built ON)
      set(line "on")
    endif()
  elseif(asked)
    if(NOT missing STREQUAL "")
      message(FATAL_ERROR "${option} is ON (${summary}), but what it needs is missing: ${missing_text}")
    endif()
    set(built ON)
    set(line "on")
  else()
    set(built OFF)
    set(line "off (${off_by})")
    set(why_not "it was configured with ${off_by}")
  endif()
  message(STATUS "${option}: ${summary}: ${line}")
  set(${option} ${built} PARENT_SCOPE)
  set(DCAXIS_PART_${option}_TEXT "${summary}" PARENT_SCOPE)
  # Why a part is not built, for what stands in for it.
  if(NOT DEFINED why_not)
    set(why_not "it was built without ${missing_text}")
  endif()
  set(DCAXIS_PART_${option}_WHY_NOT "${why_not}" PARENT_SCOPE)
endfunction()

dcaxis_part(DCAXIS_BUILD_SIM "the virtual controller dcaxis-sim" NEEDS linux cli11 json)
dcaxis_part(DCAXIS_BUILD_PROFILE "the axis profile library libdcaxis-profile" NEEDS toml)
dcaxis_part(DCAXIS_BUILD_TOOLS "the command-line tool dcaxis" NEEDS cli11 json DCAXIS_BUILD_PROFILE)
dcaxis_part(DCAXIS_BUILD_UI "the tool's browser panel (dcaxis ui)" NEEDS DCAXIS_BUILD_TOOLS httplib uplot)
if(WIN32)
  dcaxis_part(DCAXIS_BUILD_TESTS "the test suites" NEEDS gtest)
  dcaxis_part(DCAXIS_BUILD_BENCHMARKS "the benchmark under wine" NEEDS)
  dcaxis_part(DCAXIS_BUILD_PYTHON "the Python package with the DLL inside" NEEDS)
  dcaxis_part(DCAXIS_BUILD_PACKAGES "the Windows zip" NEEDS DCAXIS_BUILD_TOOLS DCAXIS_BUILD_PYTHON)
else()
  dcaxis_part(DCAXIS_BUILD_TESTS "the test suites" NEEDS gtest DCAXIS_BUILD_SIM)
  dcaxis_part(DCAXIS_BUILD_BENCHMARKS "the benchmarks" NEEDS benchmark DCAXIS_BUILD_SIM)
  dcaxis_part(DCAXIS_BUILD_PYTHON "the Python package" NEEDS python3)
  dcaxis_part(DCAXIS_BUILD_PACKAGES "the Debian packages"
    NEEDS shlibdeps DCAXIS_BUILD_TOOLS DCAXIS_BUILD_SIM DCAXIS_BUILD_PYTHON)
endif()
# Built where they can be run, against the virtual controller (the tests run them).
dcaxis_part(DCAXIS_BUILD_EXAMPLES "the examples in C and C++" NEEDS WITH DCAXIS_BUILD_SIM)

if(DCAXIS_FUZZ AND NOT DCAXIS_BUILD_SIM)
  message(FATAL_ERROR "DCAXIS_FUZZ is ON, but the fuzz targets need the virtual controller (DCAXIS_BUILD_SIM), "
                      "which is not built")
endif()

if(DCAXIS_BUILD_SIM OR DCAXIS_BUILD_TOOLS)
  set(DCAXIS_HEADER_ONLY_DIR ${PROJECT_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${DCAXIS_HEADER_ONLY_DIR})
  file(CREATE_LINK ${DCAXIS_CLI11_DIR}/CLI ${DCAXIS_HEADER_ONLY_DIR}/CLI SYMBOLIC)
  file(CREATE_LINK ${DCAXIS_JSON_DIR}/nlohmann ${DCAXIS_HEADER_ONLY_DIR}/nlohmann SYMBOLIC)
  add_library(dcaxis_header_only INTERFACE)
  target_include_directories(dcaxis_header_only SYSTEM INTERFACE ${DCAXIS_HEADER_ONLY_DIR})
endif()
if(DCAXIS_BUILD_PROFILE)
  set(DCAXIS_TOML_HEADER_DIR ${PROJECT_BINARY_DIR}/toml-header)
  file(MAKE_DIRECTORY ${DCAXIS_TOML_HEADER_DIR})
  file(CREATE_LINK ${DCAXIS_TOML_DIR}/toml++ ${DCAXIS_TOML_HEADER_DIR}/toml++ SYMBOLIC)
endif()
