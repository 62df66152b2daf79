# The packages, made by CPack from the install rules (scripts/package.sh),
# where DCAXIS_BUILD_PACKAGES (cmake/parts.cmake):
#   Linux: four .deb packages, split as Debian splits a library:
#     libdcaxis0       the shared library (component library)
#     libdcaxis-dev    header, CMake and pkg-config files, the .so link (development)
#     dcaxis           the tool, the virtual controller, the udev rule (tools, udev)
#     python3-dcaxis   the Python package (python)
#     dcaxis-tango     the TANGO device server (tango; its fields in cmake/tango.cmake)
#   each with its /usr/share/doc/PACKAGE (copyright, changelog.Debian.gz).
#   A library of its own (a core under the 50 functions) gets a package of
#   its own the same way: a component, a group of that name and its fields.
#   Windows: dcaxis-VERSION-windows.zip, made from the 32-bit build with the
#     64-bit build beside it (DCAXIS_WINDOWS64_BUILD), each architecture in a
#     folder of its own.
# Install rules name their component; the zip takes only these:
#   library      the shared library (on Windows the DLL)
#   development  header, import library and .def file, CMake and pkg-config files
#   tools        the command-line tool (and on Linux the virtual controller)
#   python       the Python package (python_dll: on Windows each DLL inside it)
#   tango        Linux: the TANGO device server dcaxis-tango (cmake/tango.cmake)
# and, once for both architectures, readme (the zip's README.txt). Linux-only
# pieces (the udev rule) have components of their own, which the zip leaves out.
set(CPACK_PACKAGE_NAME dcaxis)
set(CPACK_PACKAGE_VENDOR "dcaxis")
set(CPACK_PACKAGE_CONTACT "dcaxis developers <dcaxis@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control library for the single-axis DC-motor controller on a serial port")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(DCAXIS_WINDOWS_ARCH x64)
  else()
    set(DCAXIS_WINDOWS_ARCH x86)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION . COMPONENT readme)
  install(FILES ${PROJECT_BINARY_DIR}/generated/dcaxis.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  # Each architecture's DLL in the Python package, which loads the one of its bitness.
  # (As a target, so that it is stripped; its import library goes where the main rule puts it.)
  install(TARGETS dcaxis RUNTIME DESTINATION ${DCAXIS_PYTHON_DIR}/${DCAXIS_WINDOWS_ARCH} COMPONENT python_dll
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  # The profile library beside it, which dcaxis.Profile loads, with the core
  # DLL it imports, which Windows looks for in the same folder.
  install(TARGETS dcaxis-profile dcaxis-core RUNTIME DESTINATION ${DCAXIS_PYTHON_DIR}/${DCAXIS_WINDOWS_ARCH}
    COMPONENT python_dll ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

  set(DCAXIS_WINDOWS64_BUILD "" CACHE PATH "The 64-bit Windows build whose DLL and tool the zip also holds")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME dcaxis-${PROJECT_VERSION}-windows)
  # The Python package once, with both architectures' DLLs in it.
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};dcaxis;readme;/"
    "${PROJECT_BINARY_DIR};dcaxis;python;/"
    "${PROJECT_BINARY_DIR};dcaxis;python_dll;/"
    "${PROJECT_BINARY_DIR};dcaxis;library;/${DCAXIS_WINDOWS_ARCH}"
    "${PROJECT_BINARY_DIR};dcaxis;development;/${DCAXIS_WINDOWS_ARCH}"
    "${PROJECT_BINARY_DIR};dcaxis;tools;/${DCAXIS_WINDOWS_ARCH}")
  if(DCAXIS_WINDOWS64_BUILD)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
      "${DCAXIS_WINDOWS64_BUILD};dcaxis;python_dll;/"
      "${DCAXIS_WINDOWS64_BUILD};dcaxis;library;/x64"
      "${DCAXIS_WINDOWS64_BUILD};dcaxis;development;/x64"
      "${DCAXIS_WINDOWS64_BUILD};dcaxis;tools;/x64")
  endif()
else()
  # The adapter's udev rule, where udev reads the rules of packages.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/70-dcaxis.rules DESTINATION lib/udev/rules.d COMPONENT udev)
  include(${PROJECT_SOURCE_DIR}/cmake/tango.cmake)  # the TANGO device server, component tango

  include(CPackComponent)
  # Each package's description carries its own summary line.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(DCAXIS_DEB_VERSION ${PROJECT_VERSION}-1)

  # Every package's copyright and changelog, as Debian policy puts them.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  # The packages are not uploaded to Debian: their first changelog entry
  # closes no ITP bug, which the overrides say.
  function(dcaxis_deb_docs package component)  # [further override lines]
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DESTINATION share/doc/${package} COMPONENT ${component})
    list(JOIN ARGN "\n" further)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/overrides/${package}
      CONTENT "# Not uploaded to Debian: no ITP bug to close.\n${package}: initial-upload-closes-no-bugs\n${further}\n")
    install(FILES ${PROJECT_BINARY_DIR}/debian/overrides/${package} DESTINATION share/lintian/overrides
      COMPONENT ${component})
  endfunction()

  # The tools' manual pages, made from their --help by help2man once built.
  # (Not in the sanitizer builds, whose tools are not packaged.)
  find_program(DCAXIS_HELP2MAN help2man)
  if(DCAXIS_HELP2MAN AND NOT DCAXIS_SANITIZE AND NOT DCAXIS_TSAN)
    set(DCAXIS_MAN_PAGES)
    set(DCAXIS_MAN_dcaxis-cli "drive a single-axis DC-motor controller on a serial port")
    set(DCAXIS_MAN_dcaxis-sim "virtual single-axis DC-motor controllers on pseudo-terminals")
    foreach(entry "dcaxis-cli dcaxis" "dcaxis-sim dcaxis-sim")
      separate_arguments(entry)
      list(GET entry 0 target)
      list(GET entry 1 name)
      set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
      add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${DCAXIS_HELP2MAN} --no-info --section=1 "--name=${DCAXIS_MAN_${target}}"
                --output=${page} $<TARGET_FILE:${target}>
        COMMAND gzip -9nf ${page}
        DEPENDS ${target}
        VERBATIM)
      list(APPEND DCAXIS_MAN_PAGES ${page}.gz)
      install(FILES ${page}.gz DESTINATION share/man/man1 COMPONENT tools)
    endforeach()
    add_custom_target(dcaxis_man_pages ALL DEPENDS ${DCAXIS_MAN_PAGES})
  elseif(NOT DCAXIS_HELP2MAN)
    message(WARNING "help2man not found: the dcaxis package is built without manual pages (scripts/setup.sh installs it)")
  endif()

  cpack_add_component_group(libdcaxis0)
  cpack_add_component_group(libdcaxis-dev)
  cpack_add_component_group(dcaxis)
  cpack_add_component_group(python3-dcaxis)
  cpack_add_component(library GROUP libdcaxis0)
  cpack_add_component(development GROUP libdcaxis-dev)
  cpack_add_component(tools GROUP dcaxis)
  cpack_add_component(udev GROUP dcaxis)
  cpack_add_component(python GROUP python3-dcaxis)
  # tango, in no group, is a package of its own under its component's fields
  # (cmake/tango.cmake).
  # Its maintainer scripts do nothing on purpose: without them CPack would
  # write ones that call ldconfig, which the package's trigger does instead.
  dcaxis_deb_docs(libdcaxis0 library "# ldconfig runs by trigger, and the empty scripts stand in for the ones CPack would write."
    "libdcaxis0: maintainer-script-empty [postinst]" "libdcaxis0: maintainer-script-empty [postrm]")
  dcaxis_deb_docs(libdcaxis-dev development)
  dcaxis_deb_docs(dcaxis tools)
  dcaxis_deb_docs(python3-dcaxis python)
  dcaxis_deb_docs(dcaxis-tango tango)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/dcaxis-tango.1.in ${PROJECT_BINARY_DIR}/debian/dcaxis-tango.1 @ONLY)
  execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/dcaxis-tango.1
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/dcaxis-tango.1.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/dcaxis-tango.1.gz DESTINATION share/man/man1 COMPONENT tango)

  set(CPACK_DEBIAN_LIBDCAXIS0_PACKAGE_NAME libdcaxis0)
  set(CPACK_DEBIAN_LIBDCAXIS0_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBDCAXIS0_DESCRIPTION "control library for a single-axis DC-motor controller
dcaxis drives a single-axis DC-motor controller that appears as a USB
serial port: motion commands, status, the ten settings groups, telemetry,
identity, discovery among the host's serial ports and firmware update
through the controller's boot loader, as 50 plain C functions. Every
exchange goes through one lock shared by all programs of the machine.

This package holds the shared library.")
  # The soname goes into the shlibs file; a later release serves a client as
  # well, and ldconfig runs by trigger.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # Its own maintainer scripts keep CPack from writing ones that call ldconfig.
  set(CPACK_DEBIAN_LIBDCAXIS0_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/linux/libdcaxis0/postinst
    ${PROJECT_SOURCE_DIR}/packaging/linux/libdcaxis0/postrm ${PROJECT_SOURCE_DIR}/packaging/linux/libdcaxis0/triggers)

  set(CPACK_DEBIAN_LIBDCAXIS-DEV_PACKAGE_NAME libdcaxis-dev)
  set(CPACK_DEBIAN_LIBDCAXIS-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_LIBDCAXIS-DEV_PACKAGE_DEPENDS "libdcaxis0 (= ${DCAXIS_DEB_VERSION})")
  set(CPACK_DEBIAN_LIBDCAXIS-DEV_DESCRIPTION "control library for a single-axis DC-motor controller (development files)
dcaxis drives a single-axis DC-motor controller that appears as a USB
serial port, as 50 plain C functions.

This package holds what a C or C++ program needs to build against the
library: the header dcaxis.h with its reference documentation, the
link to the shared library, and the files by which CMake's
find_package(dcaxis) and pkg-config find it.")

  set(CPACK_DEBIAN_DCAXIS_PACKAGE_NAME dcaxis)
  set(CPACK_DEBIAN_DCAXIS_PACKAGE_SECTION electronics)
  # The library by version: dpkg-shlibdeps finds the rest, not this one,
  # which is built in the same run.
  set(CPACK_DEBIAN_DCAXIS_PACKAGE_DEPENDS "libdcaxis0 (= ${DCAXIS_DEB_VERSION})")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_DCAXIS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/linux/postinst ${PROJECT_SOURCE_DIR}/packaging/linux/postrm)
  set(CPACK_DEBIAN_DCAXIS_DESCRIPTION "command-line tool and virtual controller for dcaxis controllers
dcaxis drives a single-axis DC-motor controller that appears as a USB
serial port.

This package holds the dcaxis command-line tool (one sub-command per
thing the library does, and a control panel served to the browser),
dcaxis-sim (virtual controllers on pseudo-terminals, for working without
hardware), and a udev rule that gives the logged-in user the
controller's USB serial adapter, keeps ModemManager away from it and
names it /dev/dcaxis-SERIAL.")

  set(CPACK_DEBIAN_PYTHON3-DCAXIS_PACKAGE_NAME python3-dcaxis)
  set(CPACK_DEBIAN_PYTHON3-DCAXIS_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON3-DCAXIS_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON3-DCAXIS_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON3-DCAXIS_PACKAGE_DEPENDS "python3, libdcaxis0 (>= ${DCAXIS_DEB_VERSION})")
  set(CPACK_DEBIAN_PYTHON3-DCAXIS_DESCRIPTION "Python bindings of dcaxis, the DC-motor controller library
dcaxis drives a single-axis DC-motor controller that appears as a USB
serial port.

This package holds the Python 3 module dcaxis: a controller object per
open port with one method per command, the records as frozen dataclasses
and the library's failures as exceptions, over the installed shared
library through ctypes.")
endif()

include(CPack)
