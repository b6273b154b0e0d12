#ifndef VESK_LINEAR_SOLVE_H
#define VESK_LINEAR_SOLVE_H

// A dense solve on fixed-size matrices, for the setup-time computations
// (the cache, the polish): plain elimination, so no heap-capable Eigen
// kernel is reached.

#include <Eigen/Core>
#include <cmath>
#include <utility>

// Solves W X = Y in place of Y by Gaussian elimination with partial
// pivoting; W is overwritten. Only the first `used` columns of Y are
// solved. False when a pivot is zero or not finite.
template <int Size, int Columns>
bool solve_in_place(Eigen::Matrix<double, Size, Size>& W, Eigen::Matrix<double, Size, Columns>& Y,
                    int used = Columns) {
  // Element loops, not row blocks of run-time length: GCC's AVX-512 code for
  // those on a 1x1 matrix draws a false -Warray-bounds. Each element sees
  // the same operations either way.
  for (int c = 0; c < Size; ++c) {
    int pivot = c;
    for (int r = c + 1; r < Size; ++r)
      if (std::abs(W(r, c)) > std::abs(W(pivot, c))) pivot = r;
    if (!(std::abs(W(pivot, c)) > 0.0) || !std::isfinite(W(pivot, c))) return false;
    if (pivot != c) {
      for (int j = 0; j < Size; ++j) std::swap(W(c, j), W(pivot, j));
      for (int j = 0; j < used; ++j) std::swap(Y(c, j), Y(pivot, j));
    }
    for (int r = c + 1; r < Size; ++r) {
      const double factor = W(r, c) / W(c, c);
      for (int j = c; j < Size; ++j) W(r, j) -= factor * W(c, j);
      for (int j = 0; j < used; ++j) Y(r, j) -= factor * Y(c, j);
    }
  }
  for (int c = Size - 1; c >= 0; --c) {
    for (int j = 0; j < used; ++j) Y(c, j) /= W(c, c);
    for (int r = 0; r < c; ++r)
      for (int j = 0; j < used; ++j) Y(r, j) -= W(r, c) * Y(c, j);
  }
  return true;
}

#endif  // VESK_LINEAR_SOLVE_H
