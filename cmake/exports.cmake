# dcaxis_exported_functions(VARIABLE HEADER MACRO): the name of every
# "MACRO <type> name(" of HEADER, so that a function added to a public header
# is exported without more. Configure runs again when the header changes.
function(dcaxis_exported_functions variable header macro)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(STRINGS ${header} lines REGEX "^${macro}[ \t]")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^${macro}[ \t]+[^(]*[ \t*]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    else()
      message(FATAL_ERROR "cannot read an exported function from: ${line}")
    endif()
  endforeach()
  set(${variable} ${names} PARENT_SCOPE)
endfunction()
