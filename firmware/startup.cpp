// Vector table and reset handler for the Cortex-M7 (mps2-an500) and the
// Cortex-M4F (mps2-an386): the same core peripherals at the same addresses.

#include <cstdint>

#include "semihosting.h"

extern "C" {

// From the linker script.
extern std::uint32_t __stack_top;
extern std::uint32_t __stack_bottom;
extern std::uint32_t __data_load;
extern std::uint32_t __data_start;
extern std::uint32_t __data_end;
extern std::uint32_t __bss_start;
extern std::uint32_t __bss_end;
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

int firmware_main();

constexpr std::uint32_t STACK_PAINT = 0xdeadbeef;

// Any fault ends the emulation with a status of its own instead of hanging.
void fault_handler() { semihosting_exit(99); }

// Paints the stack below the caller's frame, so that stack_peak_bytes can
// tell how deep the code after it went.
__attribute__((noinline)) void paint_stack() {
  std::uint32_t* const frame = reinterpret_cast<std::uint32_t*>(__builtin_frame_address(0)) - 16;
  for (std::uint32_t* word = &__stack_bottom; word < frame;) *word++ = STACK_PAINT;
}

void reset_handler() {
  // The FPU (coprocessors 10 and 11) is off after reset; the first
  // floating-point instruction would fault.
  volatile std::uint32_t* const CPACR = reinterpret_cast<volatile std::uint32_t*>(0xE000ED88);
  *CPACR = *CPACR | (0xFu << 20);
  __asm__ volatile("dsb\n\tisb" ::: "memory");

  const std::uint32_t* from = &__data_load;
  for (std::uint32_t* to = &__data_start; to < &__data_end;) *to++ = *from++;
  for (std::uint32_t* to = &__bss_start; to < &__bss_end;) *to++ = 0;
  paint_stack();

  for (void (**init)() = __init_array_start; init < __init_array_end; ++init) (*init)();
  semihosting_exit(firmware_main());
}

// Bytes of stack in use at the deepest point since the last painting.
std::uint32_t stack_peak_bytes() {
  const std::uint32_t* word = &__stack_bottom;
  while (word < &__stack_top && *word == STACK_PAINT) ++word;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&__stack_top) -
                                    reinterpret_cast<std::uintptr_t>(word));
}

__attribute__((section(".isr_vector"), used)) void (*const vector_table[16])() = {
    reinterpret_cast<void (*)()>(&__stack_top),
    reset_handler,
    fault_handler,  // NMI
    fault_handler,  // HardFault
    fault_handler,  // MemManage
    fault_handler,  // BusFault
    fault_handler,  // UsageFault
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    fault_handler,  // SVCall
    fault_handler,  // DebugMonitor
    nullptr,
    fault_handler,  // PendSV
    fault_handler,  // SysTick
};

}  // extern "C"
