#ifndef VESK_FORMAT_DOUBLE_H
#define VESK_FORMAT_DOUBLE_H

// A double as printf's "%.17g" writes it, without printf: newlib-nano's
// floating-point printf allocates, and 17 significant digits identify every
// double. Exact: the decimal expansion is computed in integers.

constexpr int FORMAT_DOUBLE_SIZE = 32;  // enough for any result and its NUL

// Writes the text and a NUL into out; returns the text's length.
int format_double(double value, char* out);

#endif  // VESK_FORMAT_DOUBLE_H
