# How QEMU runs a firmware image for the mps2-an500 board (Cortex-M7 with its
# double-precision FPU); semihosting carries the output and the exit status.
set(VESK_QEMU_MPS2_ARGS -M mps2-an500 -cpu cortex-m7 -display none -monitor none -serial none
                        -semihosting-config enable=on,target=native)
