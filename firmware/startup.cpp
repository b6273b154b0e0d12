// Vector table and reset handler for the Cortex-M7 (mps2-an500) and the
// Cortex-M4F (mps2-an386): the same core peripherals at the same addresses.
//
// The stack lies at the bottom of RAM, below .data and .bss, so that it
// grows away from the records; the MPU forbids the 256 MB below it. A stack
// that runs out therefore faults at its first access below the bottom,
// before it can touch anything, and the fault handler says so. (QEMU's MPS2
// boards map nothing there that faults by itself: writes would be dropped.)

#include <cstdint>

#include "format_double.h"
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

// PMSAv7 MPU and fault status registers, the same on both cores.
volatile std::uint32_t* const MPU_TYPE = reinterpret_cast<volatile std::uint32_t*>(0xE000ED90);
volatile std::uint32_t* const MPU_CTRL = reinterpret_cast<volatile std::uint32_t*>(0xE000ED94);
volatile std::uint32_t* const MPU_RNR = reinterpret_cast<volatile std::uint32_t*>(0xE000ED98);
volatile std::uint32_t* const MPU_RBAR = reinterpret_cast<volatile std::uint32_t*>(0xE000ED9C);
volatile std::uint32_t* const MPU_RASR = reinterpret_cast<volatile std::uint32_t*>(0xE000EDA0);
volatile std::uint32_t* const CFSR = reinterpret_cast<volatile std::uint32_t*>(0xE000ED28);
volatile std::uint32_t* const HFSR = reinterpret_cast<volatile std::uint32_t*>(0xE000ED2C);
volatile std::uint32_t* const MMFAR = reinterpret_cast<volatile std::uint32_t*>(0xE000ED34);

// The guard is larger than any frame, so that no function's frame can reach
// past it; the linker script puts the stack's bottom on a multiple of it.
constexpr std::uint32_t GUARD_SIZE_LOG2 = 28;
constexpr std::uint32_t GUARD_SIZE = 1u << GUARD_SIZE_LOG2;

constexpr std::uint32_t CFSR_MSTKERR = 1u << 4;    // MemManage on exception entry stacking
constexpr std::uint32_t CFSR_MMARVALID = 1u << 7;  // MMFAR holds the faulting address
constexpr std::uint32_t CFSR_STKERR = 1u << 12;    // BusFault on exception entry stacking

std::uint32_t address(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Region 0: no access, no execution, from GUARD_SIZE below the stack to its
// bottom. Privileged code keeps the default map elsewhere, and the MPU is
// off inside HardFault, so that the handler may look at anything.
bool guard_stack() {
  if (((*MPU_TYPE >> 8) & 0xFFu) == 0) return false;  // no MPU regions
  *MPU_RNR = 0;
  *MPU_RBAR = address(&__stack_bottom) - GUARD_SIZE;
  *MPU_RASR = (1u << 28) | ((GUARD_SIZE_LOG2 - 1) << 1) | 1u;  // XN, AP 000, size, enable
  *MPU_CTRL = (1u << 2) | 1u;                                  // PRIVDEFENA, ENABLE
  __asm__ volatile("dsb\n\tisb" ::: "memory");
  return true;
}

void write_hex(const char* label, std::uint32_t value) {
  char text[11] = "0x";
  for (int n = 0; n < 8; ++n) text[2 + n] = "0123456789abcdef"[(value >> (28 - 4 * n)) & 0xFu];
  text[10] = '\0';
  semihosting_write(label);
  semihosting_write(text);
}

// Called by fault_entry on a fresh stack with the stack pointer the fault
// left. An overflow shows as a stacking fault, as an access inside the
// guard, or as a stack pointer below the bottom.
[[noreturn]] void fault_report(std::uint32_t faulting_sp) {
  const std::uint32_t cfsr = *CFSR;
  const std::uint32_t bottom = address(&__stack_bottom);
  const bool in_guard =
      (cfsr & CFSR_MMARVALID) != 0 && *MMFAR < bottom && *MMFAR >= bottom - GUARD_SIZE;
  if ((cfsr & (CFSR_MSTKERR | CFSR_STKERR)) != 0 || in_guard || faulting_sp < bottom) {
    char size[FORMAT_DOUBLE_SIZE];
    format_double(static_cast<double>(address(&__stack_top) - bottom), size);
    semihosting_write("# fault: stack overflow: the deepest call needs more than the ");
    semihosting_write(size);
    semihosting_write(" bytes of stack this image has;");
  } else {
    semihosting_write("# fault:");
  }
  write_hex(" CFSR ", cfsr);
  write_hex(" HFSR ", *HFSR);
  write_hex(" SP ", faulting_sp);
  semihosting_write("\n");
  semihosting_exit(99);
}

// Every fault and unused exception comes here and ends the run with a line
// instead of hanging. The stack pointer may be inside the guard: take the
// top of the stack before anything is pushed (the run is over, so the
// frames there are not needed), and pass the old one on.
__attribute__((naked)) void fault_entry() {
  __asm__(
      "mrs r0, msp\n\t"
      "ldr r1, =__stack_top\n\t"
      "mov sp, r1\n\t"
      "b fault_report\n\t"
      ".ltorg");
}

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
  if (!guard_stack()) semihosting_write("# no MPU: a stack overflow would go unreported\n");
  paint_stack();

  for (void (**init)() = __init_array_start; init < __init_array_end; ++init) (*init)();
  semihosting_exit(firmware_main());
}

// Bytes of stack in use at the deepest point since the last painting.
std::uint32_t stack_peak_bytes() {
  const std::uint32_t* word = &__stack_bottom;
  while (word < &__stack_top && *word == STACK_PAINT) ++word;
  return address(&__stack_top) - address(word);
}

__attribute__((section(".isr_vector"), used)) void (*const vector_table[16])() = {
    reinterpret_cast<void (*)()>(&__stack_top),
    reset_handler,
    fault_entry,  // NMI
    fault_entry,  // HardFault
    fault_entry,  // MemManage
    fault_entry,  // BusFault
    fault_entry,  // UsageFault
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    fault_entry,  // SVCall
    fault_entry,  // DebugMonitor
    nullptr,
    fault_entry,  // PendSV
    fault_entry,  // SysTick
};

}  // extern "C"
