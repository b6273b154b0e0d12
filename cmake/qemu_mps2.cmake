# How QEMU runs a firmware image for an MPS2 board: VESK_MPS2_BOARD
# mps2-an500 (Cortex-M7 with its double-precision FPU, the default) or
# mps2-an386 (Cortex-M4F); semihosting carries the output and the exit status.
if(NOT VESK_MPS2_BOARD)
  set(VESK_MPS2_BOARD mps2-an500)
endif()
if(VESK_MPS2_BOARD STREQUAL "mps2-an386")
  set(qemu_cpu cortex-m4)
else()
  set(qemu_cpu cortex-m7)
endif()
set(VESK_QEMU_MPS2_ARGS -M ${VESK_MPS2_BOARD} -cpu ${qemu_cpu} -display none -monitor none
                        -serial none -semihosting-config enable=on,target=native)
