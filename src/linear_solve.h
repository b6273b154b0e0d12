#ifndef VESK_LINEAR_SOLVE_H
#define VESK_LINEAR_SOLVE_H

// A dense solve on fixed-size matrices, for the setup-time computations
// (the cache, the polish): plain elimination, so no heap-capable Eigen
// kernel is reached.

#include <Eigen/Core>
#include <cmath>

// Solves W X = Y in place of Y by Gaussian elimination with partial
// pivoting; W is overwritten. Only the first `used` columns of Y are
// solved. False when a pivot is zero or not finite.
template <int Size, int Columns>
bool solve_in_place(Eigen::Matrix<double, Size, Size>& W, Eigen::Matrix<double, Size, Columns>& Y,
                    int used = Columns) {
  for (int c = 0; c < Size; ++c) {
    int pivot = c;
    for (int r = c + 1; r < Size; ++r)
      if (std::abs(W(r, c)) > std::abs(W(pivot, c))) pivot = r;
    if (!(std::abs(W(pivot, c)) > 0.0) || !std::isfinite(W(pivot, c))) return false;
    W.row(c).swap(W.row(pivot));
    Y.row(c).head(used).swap(Y.row(pivot).head(used));
    for (int r = c + 1; r < Size; ++r) {
      const double factor = W(r, c) / W(c, c);
      W.row(r).tail(Size - c) -= factor * W.row(c).tail(Size - c);
      Y.row(r).head(used) -= factor * Y.row(c).head(used);
    }
  }
  for (int c = Size - 1; c >= 0; --c) {
    Y.row(c).head(used) /= W(c, c);
    for (int r = 0; r < c; ++r) Y.row(r).head(used) -= W(r, c) * Y.row(c).head(used);
  }
  return true;
}

#endif  // VESK_LINEAR_SOLVE_H
