#ifndef VESK_LINEAR_SOLVE_H
#define VESK_LINEAR_SOLVE_H

// A dense solve on fixed-size matrices, for the setup-time computations
// (the cache, the polish): plain elimination, so no heap-capable Eigen
// kernel is reached.

#include <Eigen/Core>
#include <cmath>
#include <limits>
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

// Positive semidefinite, by symmetric elimination with the largest remaining
// diagonal as the pivot (an LDL' with diagonal pivoting, in plain loops: a
// fixed-size Eigen LDLT reaches the general product kernel, which the
// firmware's heap guard refuses at link time). A pivot within the rounding
// tolerance of zero must leave a Schur complement within it too. With
// definite set every pivot must exceed that tolerance instead: positive
// definite to rounding.
template <int Size>
bool positive_semidefinite(Eigen::Matrix<double, Size, Size> S, bool definite = false) {
  // Scaled to a largest entry of one, so that no product overflows.
  const double scale = S.cwiseAbs().maxCoeff();
  if (scale == 0.0) return !definite;
  S /= scale;
  const double tolerance = 64.0 * Size * std::numeric_limits<double>::epsilon();
  bool used[Size] = {};
  for (int step = 0; step < Size; ++step) {
    int pivot = -1;
    for (int i = 0; i < Size; ++i)
      if (!used[i] && (pivot < 0 || S(i, i) > S(pivot, pivot))) pivot = i;
    const double d = S(pivot, pivot);
    if (d < -tolerance || (definite && !(d > tolerance))) return false;
    if (d <= tolerance) {
      // Every remaining diagonal is at most d; a PSD remainder is then ~zero.
      for (int i = 0; i < Size; ++i)
        for (int j = 0; j < Size; ++j)
          if (!used[i] && !used[j] && std::abs(S(i, j)) > tolerance) return false;
      return true;
    }
    used[pivot] = true;
    for (int i = 0; i < Size; ++i)
      for (int j = 0; j < Size; ++j)
        if (!used[i] && !used[j]) S(i, j) -= S(i, pivot) * S(pivot, j) / d;
  }
  return true;
}

#endif  // VESK_LINEAR_SOLVE_H
