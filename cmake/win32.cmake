# The Windows DLLs, 32- or 64-bit: dcaxis.dll and dcaxis-core.dll, each with
# an export table taken from its public header, dcaxis.dll with a version
# resource, and nothing imported but system DLLs. Included by the top-level CMakeLists.txt when cross-building.
enable_language(RC)

# Each DLL's export table is a .def file of the functions of its header (so a
# function added there is exported here as on Linux), with undecorated cdecl
# names. The functions carry no dllexport: the .def file alone decides.
foreach(library "dcaxis;dcaxis.h;DCAXIS_API" "dcaxis-core;dcaxis_core.h;DCAXIS_CORE_API")
  list(GET library 0 target)
  list(GET library 1 header)
  list(GET library 2 macro)
  dcaxis_exported_functions(names ${PROJECT_SOURCE_DIR}/include/${header} ${macro})
  list(JOIN names "\n    " exports)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/${target}.def
    CONTENT "; Generated from include/${header}; do not edit.\nLIBRARY ${target}.dll\nEXPORTS\n    ${exports}\n")
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated/${target}.def)
endforeach()

# The DLL and the test programs in one folder, where Windows looks for a
# program's DLLs first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

configure_file(${PROJECT_SOURCE_DIR}/platform/win32/version.rc.in ${PROJECT_BINARY_DIR}/generated/version.rc @ONLY)

target_sources(dcaxis PRIVATE ${PROJECT_BINARY_DIR}/generated/version.rc)
foreach(target dcaxis dcaxis-core)
  target_link_libraries(${target} PRIVATE setupapi advapi32 uuid)  # uuid: a static library of GUIDs
  set_target_properties(${target} PROPERTIES
    PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endforeach()
