# Builds the firmware with a Cortex-M toolchain, runs its own tests under
# QEMU, then runs it once more and compares its closed loop with the host's.
#   cmake -DSOURCE_DIR=.. -DWORK_DIR=.. -DHOST_TWIN=.. -DTOLERANCE=.. -DGENERATOR=..
#         [-DPROBLEM=<problem file>] -DHORIZON=.. -DSCALAR=double|float -DSTAGE_CACHE=ON|OFF
#         [-DTOOLCHAIN=arm-none-eabi.cmake|arm-none-eabi-m4.cmake] [-DITERATIONS_WITHIN=K]
#         [-DREFERENCE_FP=ON|OFF]
#         -P firmware_check.cmake
# The cross build solves the host build's problem, in the host's scalar and
# with its choice of cache: its file, or the built-in problem at the host's
# horizon.
# Prints "SKIPPED: the firmware check needs ..." and stops when the cross
# tools are missing. The firmware's own checks that do not apply to the
# problem are printed too, as "# check <name>: SKIPPED: ..." lines; they do
# not skip this test.

find_program(ARM_GXX arm-none-eabi-g++)
find_program(QEMU qemu-system-arm)
if(NOT ARM_GXX OR NOT QEMU)
  message("SKIPPED: the firmware check needs arm-none-eabi-g++ and qemu-system-arm "
          "(Debian: gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib "
          "qemu-system-arm)")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
if(NOT TOOLCHAIN)
  set(TOOLCHAIN arm-none-eabi.cmake)
endif()
if(NOT SCALAR)
  set(SCALAR double)
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/${TOOLCHAIN} "-DVESK_PROBLEM=${PROBLEM}"
    -DVESK_HORIZON=${HORIZON} -DVESK_SCALAR=${SCALAR} -DVESK_STAGE_CACHE=${STAGE_CACHE}
    -DVESK_GENERATOR_REFERENCE_FP=${REFERENCE_FP})
run(${CMAKE_COMMAND} --build ${WORK_DIR})
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} --output-on-failure)
# ctest keeps a skipped test's output to its log; its reason goes here.
file(STRINGS ${WORK_DIR}/Testing/Temporary/LastTest.log skips REGEX "^# check .*: SKIPPED: ")
list(REMOVE_DUPLICATES skips)
foreach(line IN LISTS skips)
  message("${line}")
endforeach()

if(TOOLCHAIN MATCHES "m4")
  set(VESK_MPS2_BOARD mps2-an386)
endif()
include(${SOURCE_DIR}/cmake/qemu_mps2.cmake)
execute_process(COMMAND ${QEMU} ${VESK_QEMU_MPS2_ARGS} -kernel ${WORK_DIR}/firmware/vesk_firmware.elf
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
file(WRITE ${WORK_DIR}/firmware_run.txt "${output}")
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the firmware exited with ${status}")
endif()
if(NOT ITERATIONS_WITHIN)
  set(ITERATIONS_WITHIN 0)
endif()
run(${HOST_TWIN} --compare ${WORK_DIR}/firmware_run.txt --tolerance ${TOLERANCE}
    --iterations-within ${ITERATIONS_WITHIN})
