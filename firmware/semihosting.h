#ifndef VESK_SEMIHOSTING_H
#define VESK_SEMIHOSTING_H

// The two semihosting calls the firmware needs, made directly: newlib's own
// start-up for them allocates and loses the exit status.

// Writes a NUL-terminated string to the host's console.
void semihosting_write(const char* text);

// Ends the emulation with the given exit status.
[[noreturn]] void semihosting_exit(int status);

#endif  // VESK_SEMIHOSTING_H
