# Every test of the native builds runs through tests/support/own_lock.sh,
# which gives it a library lock of its own (DCAXIS_PRIVATE_LOCK_DIR), so tests
# run side by side (ctest -j) and beside any other program of the user without
# breaking each other's lock. Included before the folders that add tests; a
# test added later anywhere below is covered without more: the test programs
# through the launcher that CMake puts before a target's own command (which
# gtest_discover_tests also uses, for the listing and for each case), every
# other test command (scripts, pytest, node) through add_test below.
#
# Under wine the lock is the prefix's named semaphore, which no setting
# reaches: there scripts/test-windows.sh gives each build a prefix and a
# server of its own, and runs that build's tests one at a time.
if(WIN32)
  return()
endif()

set(DCAXIS_TEST_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/own_lock.sh)
# The launcher of every executable target made from here on.
set(CMAKE_CROSSCOMPILING_EMULATOR ${DCAXIS_TEST_LAUNCHER})

function(add_test)
  set(arguments ${ARGV})
  if(ARGV0 STREQUAL "NAME")
    list(FIND arguments COMMAND at)
    if(at LESS 0)
      message(FATAL_ERROR "add_test(${ARGV}): no COMMAND")
    endif()
    math(EXPR at "${at} + 1")
  else()
    set(at 1)  # add_test(name command args...)
  endif()
  list(GET arguments ${at} program)
  if(TARGET ${program})
    get_target_property(launcher ${program} CROSSCOMPILING_EMULATOR)
    if(launcher)
      _add_test(${arguments})  # CMake puts the launcher first
      return()
    endif()
    list(REMOVE_AT arguments ${at})
    list(INSERT arguments ${at} "$<TARGET_FILE:${program}>")
  endif()
  list(INSERT arguments ${at} ${DCAXIS_TEST_LAUNCHER})
  _add_test(${arguments})
endfunction()
