# The packages, made by CPack from the install rules (scripts/package.sh):
#   Linux: dcaxis_VERSION-1_ARCH.deb, everything installed, in one package.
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

# The Python package, with the version its own build would write.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/_version.py CONTENT "version = \"${PROJECT_VERSION}\"\n")
if(WIN32)
  set(DCAXIS_PYTHON_DIR python/dcaxis)
else()
  set(DCAXIS_PYTHON_DIR lib/python3/dist-packages/dcaxis)  # Debian's interpreter's
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/dcaxis/ DESTINATION ${DCAXIS_PYTHON_DIR} COMPONENT python
  PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_version.py DESTINATION ${DCAXIS_PYTHON_DIR} COMPONENT python)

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

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Control library for the single-axis DC-motor controller on a serial port
The shared library with its header, pkg-config and CMake files, the dcaxis
command-line tool, the dcaxis-sim virtual controller, the Python package, the
dcaxis-tango TANGO device server with its systemd unit, and a udev rule that gives the logged-in user the controller's USB serial adapter,
keeps ModemManager away from it and names it /dev/dcaxis-SERIAL.")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")  # for the Python package; dpkg-shlibdeps adds the rest
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${DCAXIS_TANGO_RECOMMENDS}")  # for dcaxis-tango
  # The libraries the programs link, found by dpkg-shlibdeps; the library's
  # soname goes into the package's shlibs, and ldconfig runs by trigger.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")  # a later release serves a client as well
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/linux/postinst ${PROJECT_SOURCE_DIR}/packaging/linux/postrm
    ${PROJECT_SOURCE_DIR}/packaging/linux/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
