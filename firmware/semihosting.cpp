#include "semihosting.h"

#include <cstdint>

namespace {

constexpr int SYS_WRITE0 = 0x04;
constexpr int SYS_EXIT = 0x18;
constexpr int SYS_EXIT_EXTENDED = 0x20;
constexpr std::uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr std::uint32_t ADP_STOPPED_RUN_TIME_ERROR = 0x20023;

int semihosting_call(int operation, const void* argument) {
  register int r0 __asm__("r0") = operation;
  register const void* r1 __asm__("r1") = argument;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

}  // namespace

void semihosting_write(const char* text) { semihosting_call(SYS_WRITE0, text); }

void semihosting_exit(int status) {
  // The extended call carries the status itself; the plain one, all that an
  // older host may know, only success or failure.
  const std::uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, static_cast<std::uint32_t>(status)};
  semihosting_call(SYS_EXIT_EXTENDED, block);
  semihosting_call(SYS_EXIT,
                   reinterpret_cast<const void*>(static_cast<std::uintptr_t>(
                       status == 0 ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR)));
  for (;;) {
  }
}
