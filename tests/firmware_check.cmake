# Builds the firmware with the Cortex-M7 toolchain, runs its own tests under
# QEMU, then runs it once more and compares its closed loop with the host's.
#   cmake -DSOURCE_DIR=.. -DWORK_DIR=.. -DHOST_TWIN=.. -DTOLERANCE=.. -DGENERATOR=..
#         [-DPROBLEM=<problem file>] -DHORIZON=.. -P firmware_check.cmake
# The cross build solves the host build's problem: its file, or the built-in
# problem at the host's horizon.
# Prints "SKIPPED:" and stops when the cross tools are missing.

find_program(ARM_GXX arm-none-eabi-g++)
find_program(QEMU qemu-system-arm)
if(NOT ARM_GXX OR NOT QEMU)
  message("SKIPPED: the firmware check needs arm-none-eabi-g++ and qemu-system-arm "
          "(Debian: gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib "
          "qemu-system-arm)")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/arm-none-eabi.cmake "-DVESK_PROBLEM=${PROBLEM}"
    -DVESK_HORIZON=${HORIZON})
run(${CMAKE_COMMAND} --build ${WORK_DIR})
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} --output-on-failure)

include(${SOURCE_DIR}/cmake/qemu_mps2.cmake)
execute_process(COMMAND ${QEMU} ${VESK_QEMU_MPS2_ARGS} -kernel ${WORK_DIR}/firmware/vesk_firmware.elf
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
file(WRITE ${WORK_DIR}/firmware_run.txt "${output}")
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the firmware exited with ${status}")
endif()
run(${HOST_TWIN} --compare ${WORK_DIR}/firmware_run.txt --tolerance ${TOLERANCE})
