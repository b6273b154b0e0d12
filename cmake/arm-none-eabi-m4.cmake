# Cortex-M4F with single-precision FPU only (QEMU's mps2-an386 board): build
# it with -DVESK_SCALAR=float; doubles there are software routines.
#   cmake -S . -B build-m4 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-m4.cmake \
#         -DVESK_SCALAR=float
set(VESK_ARM_CPU cortex-m4)
set(VESK_MCU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(VESK_MPS2_BOARD mps2-an386)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-common.cmake)
