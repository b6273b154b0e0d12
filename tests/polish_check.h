#ifndef VESK_POLISH_CHECK_H
#define VESK_POLISH_CHECK_H

// An independent check of an accepted polish, for the tests and the fuzz
// target: from the records alone, in plain loops and in double, is the
// written point a trajectory of the model and a KKT point of the QP? It
// shares no code with the polish: the multipliers are read back from the
// duals (penalty * dual: rho, or with the per-stage cache the element's
// rho / scale^2, for a state times its knot's narrowing squared) and the
// costates rebuilt from x.
//
// The QP is the polish's: stage costs 1/2 x'diag(Q)x - (Q.*xref)'x and
// 1/2 u'diag(R)u - (R.*uref)'u (with full weights
// 1/2 [x - xref; u - uref]' [Q S; S' R] [x - xref; u - uref]), terminal
// 1/2 x'QT x - (T' xref)'x with QT = Pinf - rho I and T = Pinf (QN and
// terminal_linear with the per-stage cache), x_0 given. With the Lagrangian
// f + sum nu (variable - bound) its conditions are
//   x_{k+1} = A x_k + B u_k + c_k (c the affine term),
//   every variable in its box (when the bounds are on),
//   nu != 0 only at a bound, nu >= 0 at an upper and <= 0 at a lower one,
// and for a state element with a soft box (weight w > 0, the QP paying
// w * dist(x, box)) in place of the box: |nu| <= w, and nu = +-w exactly
// where the element lies beyond its upper (lower) bound,
//   R.*u_k - R.*uref_k + B' lambda_{k+1} + nu_u_k = 0, where
//   lambda_{N-1} = QT x_{N-1} - T' xref_{N-1} + nu_x_{N-1},
//   lambda_k = Q.*x_k - Q.*xref_k + A' lambda_{k+1} + nu_x_k;
// with full weights R (u_k - uref_k) + S' (x_k - xref_k) in the first and
// Q (x_k - xref_k) + S (u_k - uref_k) in the last.

#include <algorithm>
#include <cmath>
#include <limits>

#include "vesk.h"

// The QP's weights entry by entry: the full matrices when the workspace
// uses them, else the diagonals and no cross term.
inline double check_Q(const VeskWorkspace& w, int i, int j) {
  if (w.full_weights != 0) return double(w.state_weight(i, j));
  return i == j ? double(w.Q(i)) : 0.0;
}
inline double check_R(const VeskWorkspace& w, int a, int b) {
  if (w.full_weights != 0) return double(w.input_weight(a, b));
  return a == b ? double(w.R(a)) : 0.0;
}
inline double check_S(const VeskWorkspace& w, int j, int a) {
  return w.full_weights != 0 ? double(w.cross_weight(j, a)) : 0.0;
}

struct PolishCheck {
  const char* failure = nullptr;    // null when every condition holds
  int k = -1, element = -1;         // where the first failure lies
  double worst_dynamics = 0.0;      // max |x_{k+1} - A x_k - B u_k - c_k| / its terms' size
  double worst_stationarity = 0.0;  // max |R u - R uref + B' lambda + nu| / its terms' size
};

// How far results may stray. Positions: the polish's documented margin,
// widened by the rounding of the stored value. Equations: relative to the
// size of their terms, so that a sum that cancels is judged by what it
// summed (stored floats round each term by about 6e-8), plus what products
// lose to underflow.
constexpr double POLISH_CHECK_MARGIN = VESK_SCALAR_IS_FLOAT ? 1e-5 : 1e-9;
constexpr double POLISH_CHECK_DYNAMICS = 64 * std::numeric_limits<VeskScalar>::epsilon();
constexpr double POLISH_CHECK_STATIONARITY = VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-8;
constexpr double POLISH_CHECK_UNDERFLOW = 64 * std::numeric_limits<double>::denorm_min();
// A solve's rounding grows with the condition of the QP's input Hessians
// (a stiff terminal weight makes it large): stationarity may also miss by
// this many units of double's rounding times that condition, which the
// check computes on its own (polish_check_condition).
constexpr double POLISH_CHECK_SOLVE_ROUNDING = 256 * std::numeric_limits<double>::epsilon();

// The largest condition number (infinity norm) of the QP's input Hessians
// R + B' P_{k+1} B over the backward Riccati recursion from its terminal
// weight, in long double and plain loops; infinite when one is singular.
inline double polish_check_condition(const VeskSolver& solver) {
  constexpr int N = HORIZON, NX = STATE_DIM, NU = INPUT_DIM;
  using Real = long double;
  const VeskCache& c = *solver.cache;
  const VeskWorkspace& w = *solver.work;
  Real P[NX][NX], next[NX][NX], K[NU][NX], H[NU][NU + NU];
  for (int i = 0; i < NX; ++i)
    for (int j = 0; j < NX; ++j) {
#if VESK_STAGE_CACHE
      P[i][j] = Real(c.QN(i, j));
#else
      P[i][j] = Real(c.Pinf(i, j)) - (i == j ? Real(c.rho) : Real(0));
#endif
    }
  Real worst = 1;
  for (int k = N - 2; k >= 0; --k) {
    // [H | I], H = R + B'PB, and G = B'PA into K.
    for (int a = 0; a < NU; ++a) {
      for (int b = 0; b < NU; ++b) {
        Real sum = Real(check_R(w, a, b));
        for (int i = 0; i < NX; ++i)
          for (int j = 0; j < NX; ++j) sum += Real(w.Bdyn(i, a)) * P[i][j] * Real(w.Bdyn(j, b));
        H[a][b] = sum;
        H[a][NU + b] = a == b ? 1 : 0;
      }
      for (int l = 0; l < NX; ++l) {
        Real sum = Real(check_S(w, l, a));  // G = B'PA + S'
        for (int i = 0; i < NX; ++i)
          for (int j = 0; j < NX; ++j) sum += Real(w.Bdyn(i, a)) * P[i][j] * Real(w.Adyn(j, l));
        K[a][l] = sum;
      }
    }
    Real norm = 0;
    for (int a = 0; a < NU; ++a) {
      Real row = 0;
      for (int b = 0; b < NU; ++b) row += std::abs(H[a][b]);
      norm = std::max(norm, row);
    }
    // Gauss-Jordan with partial pivoting: H^-1 in the right half.
    for (int col = 0; col < NU; ++col) {
      int pivot = col;
      for (int r = col + 1; r < NU; ++r)
        if (std::abs(H[r][col]) > std::abs(H[pivot][col])) pivot = r;
      if (!(std::abs(H[pivot][col]) > 0)) return INFINITY;
      for (int j = 0; j < 2 * NU; ++j) std::swap(H[col][j], H[pivot][j]);
      const Real d = H[col][col];
      for (int j = 0; j < 2 * NU; ++j) H[col][j] /= d;
      for (int r = 0; r < NU; ++r)
        if (r != col) {
          const Real f = H[r][col];
          for (int j = 0; j < 2 * NU; ++j) H[r][j] -= f * H[col][j];
        }
    }
    Real inverse_norm = 0;
    for (int a = 0; a < NU; ++a) {
      Real row = 0;
      for (int b = 0; b < NU; ++b) row += std::abs(H[a][NU + b]);
      inverse_norm = std::max(inverse_norm, row);
    }
    worst = std::max(worst, norm * inverse_norm);
    if (k == 0) break;
    // K = H^-1 G; P = Q + A'P(A - BK) - S K, the exact gain's form.
    Real gain[NU][NX];
    for (int a = 0; a < NU; ++a)
      for (int l = 0; l < NX; ++l) {
        Real sum = 0;
        for (int b = 0; b < NU; ++b) sum += H[a][NU + b] * K[b][l];
        gain[a][l] = sum;
      }
    Real closed[NX][NX];
    for (int i = 0; i < NX; ++i)
      for (int l = 0; l < NX; ++l) {
        Real sum = Real(w.Adyn(i, l));
        for (int a = 0; a < NU; ++a) sum -= Real(w.Bdyn(i, a)) * gain[a][l];
        closed[i][l] = sum;
      }
    for (int i = 0; i < NX; ++i)
      for (int l = 0; l < NX; ++l) {
        Real sum = Real(check_Q(w, i, l));
        for (int j = 0; j < NX; ++j)
          for (int m = 0; m < NX; ++m) sum += Real(w.Adyn(j, i)) * P[j][m] * closed[m][l];
        for (int a = 0; a < NU; ++a) sum -= Real(check_S(w, i, a)) * gain[a][l];
        next[i][l] = sum;
      }
    for (int i = 0; i < NX; ++i)
      for (int l = 0; l < NX; ++l) P[i][l] = (next[i][l] + next[l][i]) / 2;
  }
  return double(worst);
}

inline PolishCheck check_polished_point(const VeskSolver& solver) {
  constexpr int N = HORIZON, NX = STATE_DIM, NU = INPUT_DIM;
  const VeskSettings& s = *solver.settings;
  const VeskCache& c = *solver.cache;
  const VeskWorkspace& w = *solver.work;
  // The penalty each dual is scaled by.
#if VESK_STAGE_CACHE
  auto state_penalty = [&](int j, int k) {
    const VeskScalar n = c.state_narrowing(j, k);
    return double(c.state_penalty(j) * (n * n));
  };
  auto input_penalty = [&](int i, int) { return double(c.input_penalty(i)); };
#else
  const double rho = c.rho;
  auto state_penalty = [&](int, int) { return rho; };
  auto input_penalty = [&](int, int) { return rho; };
#endif
  PolishCheck result;
  auto fail = [&](const char* what, int k, int element) {
    if (result.failure == nullptr) {
      result.failure = what;
      result.k = k;
      result.element = element;
    }
  };
  // The margin (relative beyond 1, as the polish allows a held state),
  // widened by the stored value's rounding; none at an open side.
  auto allowance = [](double bound) {
    const double size = std::abs(bound);
    return std::isfinite(bound) ? POLISH_CHECK_MARGIN * std::fmax(1.0, size) +
                                      4 * std::numeric_limits<VeskScalar>::epsilon() * size
                                : 0.0;
  };
  auto near = [&](double value, double bound) {
    return std::isfinite(bound) && std::abs(value - bound) <= allowance(bound);
  };
  // One element: inside its box, and a multiplier only where it pushes;
  // with a soft box of weight w, a multiplier of at most w, and w itself
  // outside the box (as the stored dual carries it: w / rho, rounded).
  auto element = [&](double value, double multiplier, double lower, double upper, bool bounded,
                     int k, int i, double weight = 0.0) {
    if (!std::isfinite(multiplier)) fail("a multiplier that is not finite", k, i);
    if (!bounded) {
      if (multiplier != 0.0) fail("a multiplier on a bound that is off", k, i);
      return;
    }
    const double rounded_weight = weight * (1.0 + 8 * std::numeric_limits<VeskScalar>::epsilon());
    if (weight > 0.0) {
      if (!(std::abs(multiplier) <= rounded_weight)) fail("a multiplier beyond its weight", k, i);
      const bool above = value > upper + allowance(upper);
      const bool below = value < lower - allowance(lower);
      if ((above && !(multiplier >= weight / rounded_weight * weight)) ||
          (below && !(-multiplier >= weight / rounded_weight * weight)))
        fail("beyond a soft bound with a multiplier short of its weight", k, i);
      if (above || below) return;
    }
    if (!(value >= lower - allowance(lower) && value <= upper + allowance(upper)))
      fail("a variable outside its box", k, i);
    const bool at_upper = near(value, upper) || (lower == upper && near(value, lower));
    const bool at_lower = near(value, lower) || (lower == upper && near(value, upper));
    if (multiplier > 0.0 && !at_upper)
      fail("a positive multiplier away from the upper bound", k, i);
    if (multiplier < 0.0 && !at_lower)
      fail("a negative multiplier away from the lower bound", k, i);
  };

  // The dynamics, each step from the stored x_k and u_k.
  for (int k = 0; k + 1 < N; ++k)
    for (int j = 0; j < NX; ++j) {
      double sum = 0.0, size = std::abs(double(w.x(j, k + 1)));
      for (int l = 0; l < NX; ++l) {
        sum += double(w.Adyn(j, l)) * double(w.x(l, k));
        size += std::abs(double(w.Adyn(j, l)) * double(w.x(l, k)));
      }
      for (int i = 0; i < NU; ++i) {
        sum += double(w.Bdyn(j, i)) * double(w.u(i, k));
        size += std::abs(double(w.Bdyn(j, i)) * double(w.u(i, k)));
      }
      sum += double(w.affine_term(j, k));
      size += std::abs(double(w.affine_term(j, k)));
      if (!std::isfinite(size)) continue;  // overflows here, not in the polish: no verdict
      const double error = std::abs(double(w.x(j, k + 1)) - sum);
      if (size > 0.0) result.worst_dynamics = std::fmax(result.worst_dynamics, error / size);
      if (!(error <= POLISH_CHECK_DYNAMICS * size + POLISH_CHECK_UNDERFLOW))
        fail("x is not the rollout of u", k + 1, j);
    }

  // Boxes, complementarity and signs.
  for (int k = 0; k + 1 < N; ++k)
    for (int i = 0; i < NU; ++i)
      element(w.u(i, k), input_penalty(i, k) * double(w.input_dual(i, k)), w.input_min(i, k),
              w.input_max(i, k), s.input_bounds_enabled != 0, k, i);
  for (int k = 1; k < N; ++k)
    for (int j = 0; j < NX; ++j)
      element(w.x(j, k), state_penalty(j, k) * double(w.state_dual(j, k)), w.state_min(j, k),
              w.state_max(j, k), s.state_bounds_enabled != 0, k, NU + j,
              double(w.state_bound_weight(j)));

  // Stationarity in the inputs, the costates swept back from the terminal
  // knot; `size` follows the magnitude of every term that each costate sums,
  // a state's as the magnitudes of the rollout terms that made it.
  double rolled[NX][N];
  for (int j = 0; j < NX; ++j) rolled[j][0] = std::abs(double(w.x(j, 0)));
  for (int k = 0; k + 1 < N; ++k)
    for (int j = 0; j < NX; ++j) {
      double magnitude = 0.0;
      for (int l = 0; l < NX; ++l) magnitude += std::abs(double(w.Adyn(j, l))) * rolled[l][k];
      for (int i = 0; i < NU; ++i) magnitude += std::abs(double(w.Bdyn(j, i)) * double(w.u(i, k)));
      magnitude += std::abs(double(w.affine_term(j, k)));
      rolled[j][k + 1] = std::fmax(magnitude, std::abs(double(w.x(j, k + 1))));
    }
  const double stationarity = std::fmax(
      POLISH_CHECK_STATIONARITY, POLISH_CHECK_SOLVE_ROUNDING * polish_check_condition(solver));
  double lambda[NX], size[NX], next[NX], next_size[NX];
  for (int j = 0; j < NX; ++j) {
    double sum = 0.0, magnitude = 0.0;
    for (int l = 0; l < NX; ++l) {
#if VESK_STAGE_CACHE
      const double terminal = double(c.QN(j, l)), linear = double(c.terminal_linear(l, j));
#else
      const double terminal = double(c.Pinf(j, l)) - (j == l ? double(c.rho) : 0.0);
      const double linear = double(c.Pinf(l, j));
#endif
      sum += terminal * double(w.x(l, N - 1)) - linear * double(w.Xref(l, N - 1));
      magnitude +=
          std::abs(terminal) * rolled[l][N - 1] + std::abs(linear * double(w.Xref(l, N - 1)));
    }
    const double nu = state_penalty(j, N - 1) * double(w.state_dual(j, N - 1));
    lambda[j] = sum + nu;
    size[j] = magnitude + std::abs(nu);
  }
  for (int k = N - 2; k >= 0; --k) {
    for (int i = 0; i < NU; ++i) {
      const double nu = input_penalty(i, k) * double(w.input_dual(i, k));
      // R u + S' x and R uref + S' xref, with their magnitudes.
      double ru = 0.0, rr = 0.0, ru_size = 0.0;
      for (int b = 0; b < NU; ++b) {
        ru += check_R(w, i, b) * double(w.u(b, k));
        rr += check_R(w, i, b) * double(w.Uref(b, k));
        ru_size += std::abs(check_R(w, i, b) * double(w.u(b, k)));
      }
      for (int j = 0; j < NX; ++j) {
        ru += check_S(w, j, i) * double(w.x(j, k));
        rr += check_S(w, j, i) * double(w.Xref(j, k));
        ru_size += std::abs(check_S(w, j, i)) * rolled[j][k];
      }
      double sum = ru - rr + nu, magnitude = ru_size + std::abs(rr) + std::abs(nu);
      for (int j = 0; j < NX; ++j) {
        sum += double(w.Bdyn(j, i)) * lambda[j];
        magnitude += std::abs(double(w.Bdyn(j, i))) * size[j];
      }
      if (!std::isfinite(magnitude)) continue;
      if (magnitude > 0.0)
        result.worst_stationarity = std::fmax(result.worst_stationarity, std::abs(sum) / magnitude);
      if (!(std::abs(sum) <= stationarity * magnitude + POLISH_CHECK_UNDERFLOW))
        fail("not stationary in u", k, i);
    }
    if (k == 0) break;
    for (int j = 0; j < NX; ++j) {
      const double nu = state_penalty(j, k) * double(w.state_dual(j, k));
      // Q x + S u and Q xref + S uref, with their magnitudes.
      double qx = 0.0, qr = 0.0, qx_size = 0.0;
      for (int l = 0; l < NX; ++l) {
        qx += check_Q(w, j, l) * double(w.x(l, k));
        qr += check_Q(w, j, l) * double(w.Xref(l, k));
        qx_size += std::abs(check_Q(w, j, l)) * rolled[l][k];
      }
      for (int i = 0; i < NU; ++i) {
        qx += check_S(w, j, i) * double(w.u(i, k));
        qr += check_S(w, j, i) * double(w.Uref(i, k));
        qx_size += std::abs(check_S(w, j, i) * double(w.u(i, k)));
      }
      double sum = qx - qr + nu;
      double magnitude = qx_size + std::abs(qr) + std::abs(nu);
      for (int l = 0; l < NX; ++l) {
        sum += double(w.Adyn(l, j)) * lambda[l];
        magnitude += std::abs(double(w.Adyn(l, j))) * size[l];
      }
      next[j] = sum;
      next_size[j] = magnitude;
    }
    for (int j = 0; j < NX; ++j) {
      lambda[j] = next[j];
      size[j] = next_size[j];
    }
  }
  return result;
}

#endif  // VESK_POLISH_CHECK_H
