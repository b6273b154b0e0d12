# Runs a firmware image whose stack is too small for it: the run must fail
# and say that the stack overflowed, not end quietly or print wrong numbers.
#   cmake "-DRUN=<emulator command;image>" -P firmware_overflow_check.cmake

execute_process(COMMAND ${RUN} OUTPUT_VARIABLE output ERROR_VARIABLE output
                RESULT_VARIABLE status TIMEOUT 120)
message("${output}")
if(status EQUAL 0)
  message(FATAL_ERROR "the run exited with 0")
endif()
# The line may be the first the image prints.
if(NOT output MATCHES "(^|\n)# fault: stack overflow: [^\n]* 4096 bytes of stack")
  message(FATAL_ERROR "the run failed (${status}) without the stack overflow line")
endif()
