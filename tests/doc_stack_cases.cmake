# tests/doc_stack_check.cmake on a copy of docs/firmware.md and made-up
# measurements: each cell that differs is named with both figures, UPDATE=ON
# writes them (thousands separated) into those cells only, and a missing run
# or report is a skip or a failure as it should be.
#   cmake -DSCRIPT=<doc_stack_check.cmake> -DDOC=<docs/firmware.md> -DWORK_DIR=<dir>
#         -P doc_stack_cases.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(copy ${WORK_DIR}/firmware.md)
file(COPY_FILE ${DOC} ${copy})
set(report ${WORK_DIR}/stack.txt)
set(run ${WORK_DIR}/run.txt)
set(failures 0)

include(${CMAKE_CURRENT_LIST_DIR}/case_verdict.cmake)

function(check name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAILS;UPDATE" "EXPECT" "")
  execute_process(COMMAND ${CMAKE_COMMAND} -DDOC=${copy} -DREPORT=${report} -DRUN=${run}
                          -DCOLUMN=m7_double_h31 -DUPDATE=${arg_UPDATE} -P ${SCRIPT}
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  string(REGEX REPLACE "\n *" " " output "${output}")
  case_verdict(${name} "${status}" "${output}" "${arg_FAILS}" "${arg_EXPECT}")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

check(no_run_is_a_skip EXPECT "SKIPPED: no firmware run")
file(WRITE ${run} "step 0\n# stack peak bytes, one solve: 999\n"
                  "# stack peak bytes, cache computation: 10050\n"
                  "# stack peak bytes, polish: 1000000\n")
check(a_run_without_its_report_fails FAILS EXPECT "wrote no stack report")
file(WRITE ${report} "set(STACK_BOUND 1000000)\nset(STACK_BYTES 120001)\nset(STATIC_BYTES 1005)\n")
check(each_cell_that_differs_is_named FAILS
      EXPECT "'stack: what the 256 KB of RAM leave', column 2: the page says '[0-9,]+', the build measures '120,001'.*'measured .painted.: a solve / the cache / the factorisation and polish', column 2: the page says '[0-9, /]+', the build measures '999 / 10,050 / 1,000,000'.*VESK_UPDATE_DOCS=1")
file(READ ${copy} before)
check(update_writes_the_figures UPDATE EXPECT "updated")
check(and_then_they_pass EXPECT "quotes the figures the m7_double_h31 build measures")
file(READ ${copy} after)
if(NOT after MATCHES "\n\\| static RAM \\(`.data` \\+ `.bss`; the polish's factorisation included\\) \\| [0-9,]+ \\| 1,005 \\|\n")
  message("FAIL the 31-knot static RAM was not written into its column")
  math(EXPR failures "${failures} + 1")
endif()
# Only the four cells of that column change: compared line by line, with
# what would split or group list elements held as stand-ins.
cmake_policy(SET CMP0007 NEW)
foreach(text before after)
  string(REPLACE ";" "<semicolon>" ${text} "${${text}}")
  string(REPLACE "[" "<open>" ${text} "${${text}}")
  string(REPLACE "]" "<close>" ${text} "${${text}}")
  string(REPLACE "\\" "<backslash>" ${text} "${${text}}")
  string(REPLACE "\n" ";" ${text} "${${text}}")
endforeach()
list(LENGTH before lines)
set(changed 0)
math(EXPR last "${lines} - 1")
foreach(i RANGE ${last})
  list(GET before ${i} old)
  list(GET after ${i} new)
  if(NOT old STREQUAL new)
    math(EXPR changed "${changed} + 1")
  endif()
endforeach()
if(NOT changed EQUAL 4)
  message("FAIL the update changed ${changed} lines, not the 4 of the 31-knot column")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
