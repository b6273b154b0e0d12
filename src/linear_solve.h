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
// tolerance of zero must leave a Schur complement within it too.
template <int Size>
bool positive_semidefinite(Eigen::Matrix<double, Size, Size> S) {
  // Scaled to a largest entry of one, so that no product overflows.
  const double scale = S.cwiseAbs().maxCoeff();
  if (scale == 0.0) return true;
  S /= scale;
  const double tolerance = 64.0 * Size * std::numeric_limits<double>::epsilon();
  bool used[Size] = {};
  for (int step = 0; step < Size; ++step) {
    int pivot = -1;
    for (int i = 0; i < Size; ++i)
      if (!used[i] && (pivot < 0 || S(i, i) > S(pivot, pivot))) pivot = i;
    const double d = S(pivot, pivot);
    if (d < -tolerance) return false;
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

// The smallest eigenvalue of a symmetric matrix over its largest entry (0
// for a zero matrix), by cyclic Jacobi rotations in plain loops. A rounding
// of the entries moves every eigenvalue by no more than about Size of them
// times the largest entry, whatever the matrix's rank, where an elimination
// of a singular matrix amplifies it by the condition of its leading block.
template <int Size>
double smallest_eigenvalue(Eigen::Matrix<double, Size, Size> A) {
  const double scale = A.cwiseAbs().maxCoeff();
  if (!(scale > 0.0)) return 0.0;
  A /= scale;
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (int p = 0; p < Size; ++p)
      for (int q = p + 1; q < Size; ++q) off += A(p, q) * A(p, q);
    if (!(off > 1e-36)) break;
    for (int p = 0; p < Size; ++p)
      for (int q = p + 1; q < Size; ++q) {
        if (A(p, q) == 0.0) continue;
        const double theta = (A(q, q) - A(p, p)) / (2.0 * A(p, q));
        const double t =
            (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < Size; ++k) {
          const double kp = A(k, p), kq = A(k, q);
          A(k, p) = c * kp - s * kq;
          A(k, q) = s * kp + c * kq;
        }
        for (int k = 0; k < Size; ++k) {
          const double pk = A(p, k), qk = A(q, k);
          A(p, k) = c * pk - s * qk;
          A(q, k) = s * pk + c * qk;
        }
      }
  }
  double smallest = A(0, 0);
  for (int i = 1; i < Size; ++i) smallest = std::fmin(smallest, A(i, i));
  return smallest;
}

#endif  // VESK_LINEAR_SOLVE_H
