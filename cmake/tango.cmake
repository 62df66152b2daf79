# dcaxis-tango, the TANGO device server (tango/), as the install component
# `tango`: the server's Python package beside the dcaxis package, its command
# and a systemd unit per server instance. Linux only.
#
# Its dependencies stand here, for its package of its own (package
# dcaxis-tango, architecture all, on PyTango and the Python package), so that
# the library installs without TANGO.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tango/dcaxis_tango/ DESTINATION lib/python3/dist-packages/dcaxis_tango
  COMPONENT tango PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tango/dcaxis-tango DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tango)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/dcaxis-tango@.service DESTINATION lib/systemd/system
  COMPONENT tango)

set(CPACK_DEBIAN_TANGO_PACKAGE_NAME dcaxis-tango)
set(CPACK_DEBIAN_TANGO_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TANGO_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TANGO_PACKAGE_DEPENDS "python3 (>= 3.9), python3-tango (>= 9.3), python3-dcaxis")
set(CPACK_COMPONENT_TANGO_DESCRIPTION "TANGO device server of the single-axis DC-motor controller
dcaxis-tango serves each controller as a device of class DcaxisMotor to
every TANGO client of the control system: position, motion, settings,
telemetry, and change and archive events from its own poll.")
