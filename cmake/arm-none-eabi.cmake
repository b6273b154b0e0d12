# Cortex-M7 with double-precision FPU, Debian's gcc-arm-none-eabi and
# newlib-nano. Runs built programs under QEMU's mps2-an500 board, so that
# ctest can run the firmware:
#   cmake -S . -B build-fw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m7)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
# No start files yet when CMake probes the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VESK_MCU_FLAGS "-mcpu=cortex-m7 -mthumb -mfpu=fpv5-d16 -mfloat-abi=hard")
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
