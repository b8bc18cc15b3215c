# Run by CTest (see kb_register_gtests in kb.cmake) whenever the test executable is newer
# than the list made from it: lists the executable's tests and writes them to CTEST_FILE,
# one CTest test per batch of suites (one process runs them), or per case for the
# suites CASE_SUITES names (slow suites, whose cases wait on peers, timers or processes:
# they keep CTest's parallel runs and a timeout each).
#   EXECUTABLE, WORKING_DIR, CTEST_FILE, DISCOVERY_TIMEOUT, PROPERTIES, CASE_SUITES (lists)
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                TIMEOUT ${DISCOVERY_TIMEOUT}
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Suites and their cases in order. gtest prints a suite as "Suite." and each case on its
# own line under it, two spaces in; parameterised ones carry a "  # ..." comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    if(suite STREQUAL "")
      message(FATAL_ERROR "${EXECUTABLE}: a test before any suite in its listing: ${line}")
    endif()
    list(APPEND "cases_${suite}" "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    # CTest reads every executable's list in one scope: a suite of the same name that an
    # executable listed before must not lend this one its cases.
    set("cases_${suite}")
  endif()
endforeach()

set(script "")
function(kb_add_one name)  # further arguments: more properties
  set(line "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n")
  string(APPEND line "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]")
  foreach(p IN LISTS PROPERTIES ARGN)
    string(APPEND line " [==[${p}]==]")
  endforeach()
  set(script "${script}${line})\n" PARENT_SCOPE)
endfunction()
# The other suites go in batches of a few, one process each: most take less time than a
# process's start and exit, and a batch still names its suites (its filter is its name).
set(batch "")
set(in_batch 0)
foreach(suite IN LISTS suites)
  list(FIND CASE_SUITES "${suite}" slow)
  if(slow GREATER -1)
    foreach(case IN LISTS "cases_${suite}")
      kb_add_one("${suite}.${case}" SKIP_REGULAR_EXPRESSION [=[\[  SKIPPED \]]=])
    endforeach()
  else()
    if(in_batch GREATER 0)
      string(APPEND batch ":")
    endif()
    string(APPEND batch "${suite}.*")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL 6)
      kb_add_one("${batch}")
      set(batch "")
      set(in_batch 0)
    endif()
  endif()
endforeach()
if(in_batch GREATER 0)
  kb_add_one("${batch}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
