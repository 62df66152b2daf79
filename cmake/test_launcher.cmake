# Every test of the native builds runs through tests/support/own_lock.sh,
# which gives it a library lock of its own (DCAXIS_PRIVATE_LOCK_DIR), so tests
# run side by side (ctest -j) and beside any other program of the user without
# breaking each other's lock. Included before the folders that add tests,
# which add theirs with the two functions below, never with add_test itself:
#   dcaxis_add_test(NAME name COMMAND program-or-target args... [LABELS label...])
#   dcaxis_discover_tests(target [LABELS label...] gtest_discover_tests options...)
# LABELS become the tests' ctest labels (scripts/test.sh picks suites by them).
#
# Under wine the lock is the prefix's named semaphore, which no setting
# reaches: there scripts/test-windows.sh gives each build a prefix and a
# server of its own, and runs that build's tests one at a time; the functions
# add the tests as they are, with wine as the cross-compiling emulator.
include(GoogleTest)

set(DCAXIS_TEST_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/own_lock.sh)

# Splits "LABELS a b" off the end of the caller's arguments: `rest` and `labels`.
function(_dcaxis_take_labels rest labels)
  set(arguments ${ARGN})
  set(found "")
  list(FIND arguments LABELS at)
  if(at GREATER_EQUAL 0)
    list(SUBLIST arguments ${at} -1 found)
    list(SUBLIST arguments 0 ${at} arguments)
    list(REMOVE_AT found 0)
  endif()
  set(${rest} ${arguments} PARENT_SCOPE)
  set(${labels} ${found} PARENT_SCOPE)
endfunction()

function(dcaxis_add_test)
  _dcaxis_take_labels(arguments labels ${ARGN})
  cmake_parse_arguments(PARSE_ARGV 0 test "" "NAME" "COMMAND")
  if(NOT test_NAME OR NOT test_COMMAND)
    message(FATAL_ERROR "dcaxis_add_test(${ARGN}): NAME and COMMAND are needed")
  endif()
  list(FIND arguments COMMAND at)
  math(EXPR at "${at} + 1")
  list(GET arguments ${at} program)
  if(NOT WIN32)
    if(TARGET ${program})
      list(REMOVE_AT arguments ${at})
      list(INSERT arguments ${at} "$<TARGET_FILE:${program}>")
    endif()
    list(INSERT arguments ${at} ${DCAXIS_TEST_LAUNCHER})
  endif()
  add_test(${arguments})
  if(labels)
    set_tests_properties(${test_NAME} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# gtest_discover_tests runs the program twice over: to list its cases and for
# each case. The one program it puts before both is the target's
# CROSSCOMPILING_EMULATOR, which on a native build is set here, on the test
# programs alone, to the launcher: the listing loads the library too.
function(dcaxis_discover_tests target)
  _dcaxis_take_labels(arguments labels ${ARGN})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${DCAXIS_TEST_LAUNCHER})
  endif()
  if(labels)
    list(FIND arguments PROPERTIES at)
    if(at LESS 0)
      list(APPEND arguments PROPERTIES LABELS "${labels}")
    else()
      math(EXPR at "${at} + 1")
      list(INSERT arguments ${at} LABELS "${labels}")
    endif()
  endif()
  gtest_discover_tests(${target} ${arguments})
endfunction()
