// The firmware's "%.17g" formatter against the C library's, on the host.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "format_double.h"

namespace {

// Formats one value with both formatters and requires the same text and a returned length that
// leaves out the terminating null. One test feeds it chosen edge values, the other 40000 values
// from a seeded generator.
void expect_as_printf(double value) {
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.17g", value);
  char actual[FORMAT_DOUBLE_SIZE];
  const int length = format_double(value, actual);
  EXPECT_STREQ(actual, expected);
  EXPECT_EQ(length, static_cast<int>(std::strlen(expected)));
}

TEST(FormatDouble, writes_what_printf_writes_for_edge_values) {
  const double INF = std::numeric_limits<double>::infinity();
  // %.17g uses fixed notation for decimal exponents from -4 to 16, so the neighbours straddle both
  // switches: 1e16 prints all its digits but 1e17 prints 1e+17, and 1e-4 prints 0.0001 but 1e-5
  // prints 1.0000000000000001e-05.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5,
                           0.1,
                           1.0 / 3.0,
                           100.0,
                           1e16,
                           1e17,
                           9.999999999999999e16,
                           1e-4,
                           1e-5,
                           0.00012345678901234567,
                           123456789012345678.0,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           INF,
                           -INF,
                           0.2666667,
                           -0.0007069,
                           4.0};
  for (double value : values) expect_as_printf(value);
}

TEST(FormatDouble, writes_what_printf_writes_for_random_doubles) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> small(-1.0, 1.0);
  for (int n = 0; n < 20000; ++n) {
    const std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    expect_as_printf(any);  // every exponent, subnormals, infinities and NaNs
    // Random bits spread evenly over the 2048 binary exponents, of which only about 70 fall in the
    // fixed-notation range; values within -1 to 1 exercise that branch far more often.
    expect_as_printf(small(rng));
  }
}

}  // namespace
