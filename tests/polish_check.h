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
// 1/2 u'diag(R)u - (R.*uref)'u, terminal 1/2 x'QT x - (T' xref)'x with
// QT = Pinf - rho I and T = Pinf (QN and terminal_linear with the per-stage
// cache), x_0 given. With the Lagrangian f + sum nu (variable - bound) its
// conditions are
//   x_{k+1} = A x_k + B u_k,
//   every variable in its box (when the bounds are on),
//   nu != 0 only at a bound, nu >= 0 at an upper and <= 0 at a lower one,
// and for a state element with a soft box (weight w > 0, the QP paying
// w * dist(x, box)) in place of the box: |nu| <= w, and nu = +-w exactly
// where the element lies beyond its upper (lower) bound,
//   R.*u_k - R.*uref_k + B' lambda_{k+1} + nu_u_k = 0, where
//   lambda_{N-1} = QT x_{N-1} - T' xref_{N-1} + nu_x_{N-1},
//   lambda_k = Q.*x_k - Q.*xref_k + A' lambda_{k+1} + nu_x_k.

#include <cmath>
#include <limits>

#include "vesk.h"

struct PolishCheck {
  const char* failure = nullptr;    // null when every condition holds
  int k = -1, element = -1;         // where the first failure lies
  double worst_dynamics = 0.0;      // max |x_{k+1} - A x_k - B u_k| / its terms' size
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
      if (!std::isfinite(size)) continue;  // overflows here, not in the polish: no verdict
      const double error = std::abs(double(w.x(j, k + 1)) - sum);
      if (size > 0.0) result.worst_dynamics = std::fmax(result.worst_dynamics, error / size);
      if (!(error <= POLISH_CHECK_DYNAMICS * size + POLISH_CHECK_UNDERFLOW))
        fail("x is not the rollout of u", k + 1, j);
    }

  // Boxes, complementarity and signs.
  for (int k = 0; k + 1 < N; ++k)
    for (int i = 0; i < NU; ++i)
      element(w.u(i, k), input_penalty(i, k) * double(w.input_dual(i, k)), w.input_min(i, k), w.input_max(i, k),
              s.input_bounds_enabled != 0, k, i);
  for (int k = 1; k < N; ++k)
    for (int j = 0; j < NX; ++j)
      element(w.x(j, k), state_penalty(j, k) * double(w.state_dual(j, k)), w.state_min(j, k), w.state_max(j, k),
              s.state_bounds_enabled != 0, k, NU + j, double(w.state_bound_weight(j)));

  // Stationarity in the inputs, the costates swept back from the terminal
  // knot; `size` follows the magnitude of every term that each costate sums.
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
          std::abs(terminal * double(w.x(l, N - 1))) + std::abs(linear * double(w.Xref(l, N - 1)));
    }
    const double nu = state_penalty(j, N - 1) * double(w.state_dual(j, N - 1));
    lambda[j] = sum + nu;
    size[j] = magnitude + std::abs(nu);
  }
  for (int k = N - 2; k >= 0; --k) {
    for (int i = 0; i < NU; ++i) {
      const double nu = input_penalty(i, k) * double(w.input_dual(i, k));
      const double ru = double(w.R(i)) * double(w.u(i, k));
      const double rr = double(w.R(i)) * double(w.Uref(i, k));
      double sum = ru - rr + nu, magnitude = std::abs(ru) + std::abs(rr) + std::abs(nu);
      for (int j = 0; j < NX; ++j) {
        sum += double(w.Bdyn(j, i)) * lambda[j];
        magnitude += std::abs(double(w.Bdyn(j, i))) * size[j];
      }
      if (!std::isfinite(magnitude)) continue;
      if (magnitude > 0.0)
        result.worst_stationarity = std::fmax(result.worst_stationarity, std::abs(sum) / magnitude);
      if (!(std::abs(sum) <= POLISH_CHECK_STATIONARITY * magnitude + POLISH_CHECK_UNDERFLOW))
        fail("not stationary in u", k, i);
    }
    if (k == 0) break;
    for (int j = 0; j < NX; ++j) {
      const double nu = state_penalty(j, k) * double(w.state_dual(j, k));
      const double qx = double(w.Q(j)) * double(w.x(j, k));
      const double qr = double(w.Q(j)) * double(w.Xref(j, k));
      double sum = qx - qr + nu, magnitude = std::abs(qx) + std::abs(qr) + std::abs(nu);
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
