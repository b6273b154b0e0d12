# scripts/skip-reasons.sh on made-up ctest logs. CI's check that no premise
# went missing on the project's own problems trusts it to print every such
# skip: a test skipped for one, a part of a passing test skipped for one, a
# reason two tests print (named with the one that was skipped for it), and
# nothing for a log without any.
#   cmake -DSCRIPT=<skip-reasons.sh> -DWORK_DIR=<dir> -P skip_reasons_cases.cmake

set(log ${WORK_DIR}/Testing/Temporary/LastTest.log)
set(failures 0)

function(check name expected)
  execute_process(COMMAND ${SCRIPT} ${WORK_DIR} OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR errors)
    message("FAIL ${name}: exit ${status}: ${errors}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  elseif(NOT output STREQUAL expected)
    message("FAIL ${name}: printed\n${output}\ninstead of\n${expected}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  else()
    message("ok   ${name}")
  endif()
endfunction()

# One test in the log, as ctest writes it.
function(log_test number name output pass_reason)
  file(APPEND ${log} "${number}/4 Testing: ${name}\n${number}/4 Test: ${name}\n"
                     "Command: \"x\"\nOutput:\n----------------------------------------------------------\n"
                     "${output}<end of output>\nTest time =   0.01 sec\n"
                     "----------------------------------------------------------\n"
                     "${pass_reason}\n\"${name}\" end time: Jan 01 00:00 UTC\n")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/Testing/Temporary)
check(no_log_prints_nothing "")

file(WRITE ${log} "Start testing: Jan 01 00:00 UTC\n")
log_test(1 Plain.passes "[ RUN      ] Plain.passes\n[       OK ] Plain.passes (0 ms)\n"
      "Test Passed.")
log_test(2 Dims.skips "x.cpp:1: Skipped\nno reference case with this build's dimensions\n"
      "Test Pass Reason:\nSkip regular expression found in output. Regex=[\\[  SKIPPED \\]]")
check(other_skips_print_nothing "")

log_test(3 Image.all_checks
      "# check closed loop: passed\n# check warm-up: SKIPPED: not applicable to this problem: rest lies outside\n"
      "Test Passed.")
log_test(4 Image.warm_up
      "# check closed loop: passed\n# check warm-up: SKIPPED: not applicable to this problem: rest lies outside\n"
      "Test Pass Reason:\nSkip regular expression found in output. Regex=[SKIPPED:]")
log_test(5 Scaling.bites "x.cpp:2: Skipped\nnot applicable to this problem: no bound binds\n"
      "Test Pass Reason:\nSkip regular expression found in output. Regex=[\\[  SKIPPED \\]]")
log_test(6 python.suite
      "SKIPPED [2] t.py:9: not applicable to this problem: from rest no input keeps the box\n1 passed, 2 skipped\n"
      "Test Passed.")
check(each_reason_once_with_its_test
      "Not applicable to this problem (skipped, or a part of the test skipped):
  Image.warm_up: check warm-up: SKIPPED: not applicable to this problem: rest lies outside
  Scaling.bites: not applicable to this problem: no bound binds
  python.suite: SKIPPED [2] t.py:9: not applicable to this problem: from rest no input keeps the box
")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
