# What the Cortex-M toolchain files share: Debian's gcc-arm-none-eabi and
# newlib-nano, and QEMU's MPS2 board to run built programs, so that ctest can
# run the firmware. The including file sets VESK_ARM_CPU, VESK_MCU_FLAGS and
# VESK_MPS2_BOARD.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR ${VESK_ARM_CPU})
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
# No start files yet when CMake probes the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "${VESK_MCU_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${VESK_MCU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--specs=nano.specs -nostartfiles -Wl,--gc-sections")

find_program(VESK_QEMU qemu-system-arm)
if(VESK_QEMU)
  include(${CMAKE_CURRENT_LIST_DIR}/qemu_mps2.cmake)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU} ${VESK_QEMU_MPS2_ARGS} -kernel)
endif()

# Eigen is header-only: the host's package serves the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
