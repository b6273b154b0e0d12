/*
 * Turns a double into decimal text using integer arithmetic alone. The bits are split into
 * mantissa and power of two, the value is expanded exactly into base 1e9 limbs, and its digits are
 * rounded once to 17. The decimal exponent of the first digit then selects fixed or scientific
 * layout. Because nothing is rounded before that one step, ties can be recognised exactly.
 */
#include "format_double.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int DIGITS = 17;
constexpr std::uint32_t LIMB = 1000000000u;  // decimal limbs of nine digits
constexpr int MAX_LIMBS = 90;                // 2^53 * 5^1074 has 768 digits

// An unsigned integer in base 1e9, least significant limb first.
struct Decimal {
  std::uint32_t limb[MAX_LIMBS];
  int size;
};

void multiply(Decimal& n, std::uint32_t factor) {
  std::uint64_t carry = 0;
  for (int i = 0; i < n.size; ++i) {
    // A limb below 1e9 times a 32-bit factor, plus the carry, fits in 64 bits.
    const std::uint64_t product = static_cast<std::uint64_t>(n.limb[i]) * factor + carry;
    n.limb[i] = static_cast<std::uint32_t>(product % LIMB);
    carry = product / LIMB;
  }
  while (carry != 0) {
    n.limb[n.size++] = static_cast<std::uint32_t>(carry % LIMB);
    carry /= LIMB;
  }
}

// Most significant digit first; returns the count.
int digits_of(const Decimal& n, char* digits) {
  int count = 0;
  for (int i = n.size - 1; i >= 0; --i) {
    char group[9];
    std::uint32_t v = n.limb[i];
    // Each limb yields nine digits, zeros included: 5 gives 000000005, and only the top limb's
    // leading zeros are dropped.
    for (int k = 8; k >= 0; --k) {
      group[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    for (int k = 0; k < 9; ++k) {
      if (count == 0 && group[k] == '0') continue;  // no leading zeros
      digits[count++] = group[k];
    }
  }
  return count;
}

int write_text(char* out, const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  std::memcpy(out, text, static_cast<std::size_t>(length) + 1);
  return length;
}

}  // namespace

int format_double(double value, char* out) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  char* p = out;
  if (negative) *p++ = '-';
  if (biased == 0x7ff) return static_cast<int>(p - out) + write_text(p, mantissa ? "nan" : "inf");
  if (biased == 0 && mantissa == 0) return static_cast<int>(p - out) + write_text(p, "0");

  // value = mantissa * 2^exponent exactly.
  int exponent = biased - 1075;
  // Subnormals have no implicit leading bit and share the smallest exponent, -1074.
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
  }
  Decimal n{};
  n.limb[0] = static_cast<std::uint32_t>(mantissa % LIMB);
  n.limb[1] = static_cast<std::uint32_t>(mantissa / LIMB % LIMB);
  n.limb[2] = static_cast<std::uint32_t>(mantissa / LIMB / LIMB);
  n.size = n.limb[2] ? 3 : n.limb[1] ? 2 : 1;
  // Negative exponent: value = mantissa * 5^k / 10^k.
  int scale = 0;
  // Factors must fit 32 bits, so large powers of two go in 29 at a time and the remainder, at most
  // 28, follows.
  for (; exponent >= 29; exponent -= 29) multiply(n, 1u << 29);
  if (exponent > 0) multiply(n, 1u << exponent);
  // 5^13 is the largest power of five below 2^32. For 0.5, mantissa 2^52 and exponent -53 give n =
  // 5 * 10^52 and scale 53.
  for (; exponent <= -13; exponent += 13, scale += 13) multiply(n, 1220703125u);  // 5^13
  for (; exponent < 0; ++exponent, ++scale) multiply(n, 5u);

  char digits[MAX_LIMBS * 9 + 1] = {};
  int count = digits_of(n, digits);
  // For 0.5, 53 digits and scale 53 give point -1.
  int point = count - 1 - scale;  // decimal exponent of the first digit

  // Round to DIGITS significant digits, ties to even, on the exact expansion.
  if (count > DIGITS) {
    bool tail = false;
    for (int i = DIGITS + 1; i < count; ++i) tail = tail || digits[i] != '0';
    const char next = digits[DIGITS];
    const bool odd = ((digits[DIGITS - 1] - '0') & 1) != 0;
    count = DIGITS;
    // An exact tie, a 5 with only zeros after it, rounds up only when the last kept digit is odd.
    if (next > '5' || (next == '5' && (tail || odd))) {
      int i = DIGITS - 1;
      while (i >= 0 && digits[i] == '9') digits[i--] = '0';
      if (i >= 0) {
        ++digits[i];
      } else {  // 99..9 became 100..0
        digits[0] = '1';
        ++point;
      }
    }
  }
  while (count > 1 && digits[count - 1] == '0') --count;  // %g drops trailing zeros

  // The %g rule: 1e16 is still written out in full, 1e17 becomes 1e+17.
  if (point < -4 || point >= DIGITS) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      for (int i = 1; i < count; ++i) *p++ = digits[i];
    }
    *p++ = 'e';
    *p++ = point < 0 ? '-' : '+';
    const int magnitude = point < 0 ? -point : point;
    // The exponent has at least two digits, a third only from 100 up.
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
    *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (point < 0) {
    *p++ = '0';
    *p++ = '.';
    // Zeros between the point and the first digit: point -3 writes two.
    for (int i = -1; i > point; --i) *p++ = '0';
    for (int i = 0; i < count; ++i) *p++ = digits[i];
  } else {
    // Puts back integer zeros trimmed above: 100 is digit 1 with point 2.
    for (int i = 0; i <= point; ++i) *p++ = i < count ? digits[i] : '0';
    if (count > point + 1) {
      *p++ = '.';
      for (int i = point + 1; i < count; ++i) *p++ = digits[i];
    }
  }
  *p = '\0';
  return static_cast<int>(p - out);
}
