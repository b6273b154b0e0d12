// The steady-state target: setup-time code, run once per set point. The QP
// is small (n + m variables, n equalities), so each active set is solved on
// its dense KKT system with a fixed-size LU; the set search is the polish's
// idea on a smaller problem, with the optimality conditions checked before
// anything is written.

#include <cmath>
#include <utility>

#include "vesk.h"

namespace {

constexpr int VARIABLES = STATE_DIM + INPUT_DIM;  // w = [x; u]
constexpr int KKT = VARIABLES + STATE_DIM;        // w and one multiplier per equality
// Sets tried before the search gives up; a set is never tried twice.
constexpr int MAX_SETS = 4 * VARIABLES + 16;

using Vector = Eigen::Matrix<double, VARIABLES, 1>;
using Hessian = Eigen::Matrix<double, VARIABLES, VARIABLES>;
using Equality = Eigen::Matrix<double, STATE_DIM, VARIABLES>;
using KktMatrix = Eigen::Matrix<double, KKT, KKT>;
using KktVector = Eigen::Matrix<double, KKT, 1>;
// Per variable: 0 free, -1 held at its lower bound, +1 at its upper one.
using HeldSet = Eigen::Matrix<signed char, VARIABLES, 1>;

// 1/2 w'H w - g'w subject to E w = e and lo <= w <= hi.
struct SteadyQp {
  Hessian H;
  Vector g;
  Equality E;
  Eigen::Matrix<double, STATE_DIM, 1> e;
  Vector lo;
  Vector hi;
};

// How far a variable or a held bound's multiplier misses its condition; the
// scale makes the margins relative to the terms involved.
struct SetVerdict {
  double worst;     // the largest miss, 0 at a KKT point
  int worst_index;  // which variable misses by it
  signed char fix;  // the held state that mends that miss
};

bool open_bound(double b) { return !(std::abs(b) < VESK_INFINITE_BOUND); }

// Gaussian elimination with full pivoting, in place: rhs becomes the
// solution. Full pivots make a rank decision possible: a pivot below 1e-12
// of the largest entry (times the size) counts as zero, and the set's
// system as singular, where partial pivoting would return rounding noise.
bool solve_full_pivot(KktMatrix& M, KktVector& rhs) {
  int column_of[KKT];
  for (int c = 0; c < KKT; ++c) column_of[c] = c;
  const double threshold = 1e-12 * KKT * M.cwiseAbs().maxCoeff();
  for (int c = 0; c < KKT; ++c) {
    int pr = c;
    int pc = c;
    for (int r = c; r < KKT; ++r)
      for (int j = c; j < KKT; ++j)
        if (std::abs(M(r, j)) > std::abs(M(pr, pc))) {
          pr = r;
          pc = j;
        }
    if (!(std::abs(M(pr, pc)) > threshold) || !std::isfinite(M(pr, pc))) return false;
    for (int j = 0; j < KKT; ++j) std::swap(M(c, j), M(pr, j));
    std::swap(rhs(c), rhs(pr));
    for (int r = 0; r < KKT; ++r) std::swap(M(r, c), M(r, pc));
    std::swap(column_of[c], column_of[pc]);
    for (int r = c + 1; r < KKT; ++r) {
      const double factor = M(r, c) / M(c, c);
      for (int j = c; j < KKT; ++j) M(r, j) -= factor * M(c, j);
      rhs(r) -= factor * rhs(c);
    }
  }
  for (int c = KKT - 1; c >= 0; --c) {
    rhs(c) /= M(c, c);
    for (int r = 0; r < c; ++r) rhs(r) -= M(r, c) * rhs(c);
  }
  KktVector solution;
  for (int c = 0; c < KKT; ++c) solution(column_of[c]) = rhs(c);
  rhs = solution;
  return rhs.allFinite();
}

// Solves the KKT system of one set: held variables are fixed at their
// bounds, free ones stationary, and E w = e. False when the system is
// singular.
bool solve_set(const SteadyQp& qp, const HeldSet& held, Vector& w, Vector& stationarity) {
  KktMatrix M = KktMatrix::Zero();
  KktVector rhs = KktVector::Zero();
  for (int i = 0; i < VARIABLES; ++i) {
    if (held(i) == 0) {
      M.block<1, VARIABLES>(i, 0) = qp.H.row(i);
      M.block<1, STATE_DIM>(i, VARIABLES) = qp.E.col(i).transpose();
      rhs(i) = qp.g(i);
    } else {
      M(i, i) = 1.0;
      rhs(i) = held(i) < 0 ? qp.lo(i) : qp.hi(i);
    }
  }
  M.block<STATE_DIM, VARIABLES>(VARIABLES, 0) = qp.E;
  rhs.tail<STATE_DIM>() = qp.e;
  if (!solve_full_pivot(M, rhs)) return false;
  const KktVector& solution = rhs;
  w = solution.head<VARIABLES>();
  // H w - g + E' lambda: zero on free variables, minus the bound's
  // multiplier on held ones.
  const Eigen::Matrix<double, STATE_DIM, 1> lambda = solution.tail<STATE_DIM>();
  stationarity = qp.H.lazyProduct(w) - qp.g + qp.E.transpose().lazyProduct(lambda);
  return true;
}

SetVerdict judge(const SteadyQp& qp, const HeldSet& held, const Vector& w,
                 const Vector& stationarity) {
  SetVerdict verdict = {0.0, -1, 0};
  const Vector Hw = qp.H.lazyProduct(w);
  const double term_scale = 1.0 + Hw.cwiseAbs().maxCoeff() + qp.g.cwiseAbs().maxCoeff();
  for (int i = 0; i < VARIABLES; ++i) {
    double miss = 0.0;
    signed char fix = 0;
    if (held(i) == 0) {
      const double below = qp.lo(i) - w(i);
      const double above = w(i) - qp.hi(i);
      const double margin = 1e-9 * (1.0 + std::abs(w(i)));
      if (below > margin) {
        miss = below / (1.0 + std::abs(qp.lo(i)));
        fix = -1;
      } else if (above > margin) {
        miss = above / (1.0 + std::abs(qp.hi(i)));
        fix = 1;
      }
    } else {
      // The multiplier -stationarity must push away from the bound: >= 0 at
      // an upper bound, <= 0 at a lower one.
      const double pull = held(i) > 0 ? stationarity(i) : -stationarity(i);
      if (pull > 1e-10 * term_scale) miss = pull / term_scale;
    }
    if (miss > verdict.worst) verdict = {miss, i, fix};
  }
  return verdict;
}

bool seen_before(const HeldSet* seen, int count, const HeldSet& held) {
  for (int s = 0; s < count; ++s)
    if (seen[s] == held) return true;
  return false;
}

// The search: from all free, hold every variable beyond its box and free
// every bound that pulls, all at once, while that lowers the worst miss;
// otherwise change the best set's single worst miss, or the next one where
// that set was tried already.
int search(const SteadyQp& qp, Vector& w_out) {
  HeldSet seen[MAX_SETS];
  int tried = 0;
  HeldSet held = HeldSet::Zero();
  HeldSet best_set = held;
  double best = INFINITY;
  while (tried < MAX_SETS) {
    seen[tried++] = held;
    Vector w;
    Vector stationarity;
    const bool solved = solve_set(qp, held, w, stationarity);
    if (!solved && tried == 1) return VESK_ERROR_STEADY_STATE_UNDETERMINED;
    SetVerdict verdict = {INFINITY, -1, 0};
    if (solved) verdict = judge(qp, held, w, stationarity);
    if (solved && verdict.worst == 0.0) {
      w_out = w;
      return VESK_OK;
    }
    HeldSet next = held;
    if (solved && verdict.worst < best) {
      best = verdict.worst;
      best_set = held;
      for (int i = 0; i < VARIABLES; ++i) {
        if (held(i) == 0) {
          if (w(i) < qp.lo(i) && !open_bound(qp.lo(i))) next(i) = -1;
          if (w(i) > qp.hi(i) && !open_bound(qp.hi(i))) next(i) = 1;
        } else {
          const double pull = held(i) > 0 ? stationarity(i) : -stationarity(i);
          if (pull > 0.0) next(i) = 0;
        }
      }
      if (!seen_before(seen, tried, next)) {
        held = next;
        continue;
      }
    }
    // One change from the best set: its misses, worst first, until one
    // leads to a set not tried.
    Vector base_w;
    Vector base_stationarity;
    if (!solve_set(qp, best_set, base_w, base_stationarity)) break;
    Vector miss = Vector::Zero();
    HeldSet fix = best_set;
    for (int i = 0; i < VARIABLES; ++i) {
      if (best_set(i) == 0) {
        if (base_w(i) < qp.lo(i) && !open_bound(qp.lo(i))) {
          miss(i) = (qp.lo(i) - base_w(i)) / (1.0 + std::abs(qp.lo(i)));
          fix(i) = -1;
        } else if (base_w(i) > qp.hi(i) && !open_bound(qp.hi(i))) {
          miss(i) = (base_w(i) - qp.hi(i)) / (1.0 + std::abs(qp.hi(i)));
          fix(i) = 1;
        }
      } else {
        const double pull = best_set(i) > 0 ? base_stationarity(i) : -base_stationarity(i);
        if (pull > 0.0) {
          miss(i) = pull;
          fix(i) = 0;
        }
      }
    }
    bool moved = false;
    for (int attempt = 0; attempt < VARIABLES && !moved; ++attempt) {
      int worst = 0;
      if (!(miss.maxCoeff(&worst) > 0.0)) break;
      miss(worst) = 0.0;
      HeldSet changed = best_set;
      changed(worst) = fix(worst);
      if (!seen_before(seen, tried, changed)) {
        held = changed;
        moved = true;
      }
    }
    if (!moved) break;
  }
  return VESK_ERROR_NO_STEADY_STATE;
}

// The exact fallback. At the optimum some KKT point holds at most m bounds
// (n equalities and k held bounds leave n + m - n - k free directions, none
// fewer than zero), so trying every set of up to m held bounds, each side,
// finds it when it exists, and proves none exists when every set fails:
// sum over k <= m of C(n + m, k) 2^k sets, about 34 000 at 12/4.
int enumerate(const SteadyQp& qp, Vector& w_out) {
  for (int k = 1; k <= INPUT_DIM && k <= VARIABLES; ++k) {
    int index[INPUT_DIM];
    for (int a = 0; a < k; ++a) index[a] = a;
    while (true) {
      for (int sides = 0; sides < (1 << k); ++sides) {
        HeldSet held = HeldSet::Zero();
        bool usable = true;
        for (int a = 0; a < k; ++a) {
          const bool upper = ((sides >> a) & 1) != 0;
          if (open_bound(upper ? qp.hi(index[a]) : qp.lo(index[a]))) usable = false;
          held(index[a]) = upper ? 1 : -1;
        }
        if (!usable) continue;
        Vector w;
        Vector stationarity;
        if (!solve_set(qp, held, w, stationarity)) continue;
        if (judge(qp, held, w, stationarity).worst == 0.0) {
          w_out = w;
          return VESK_OK;
        }
      }
      // The next k-subset in lexicographic order.
      int a = k - 1;
      while (a >= 0 && index[a] == VARIABLES - k + a) --a;
      if (a < 0) break;
      ++index[a];
      for (int b = a + 1; b < k; ++b) index[b] = index[b - 1] + 1;
    }
  }
  return VESK_ERROR_NO_STEADY_STATE;
}

}  // namespace

extern "C" {

int vesk_steady_state(const VeskSolver* solver, const VeskSteadyTarget* target, VeskScalar* x_ss,
                      VeskScalar* u_ss) {
  if (solver == nullptr || solver->settings == nullptr || solver->work == nullptr ||
      target == nullptr || x_ss == nullptr || u_ss == nullptr) {
    return VESK_ERROR_NULL_POINTER;
  }
  const VeskSettings& settings = *solver->settings;
  const VeskWorkspace& work = *solver->work;
  if (!work.Adyn.allFinite() || !work.Bdyn.allFinite()) return VESK_ERROR_MODEL_NOT_FINITE;
  if (!target->C.allFinite() || !target->y.allFinite() || !target->output_weight.allFinite() ||
      !target->u.allFinite() || !target->input_weight.allFinite() || !target->affine.allFinite()) {
    return VESK_ERROR_TARGET_NOT_FINITE;
  }
  // Written so that a NaN fails (it is caught above anyway).
  if (!(target->output_weight.array() >= 0).all() || !(target->input_weight.array() >= 0).all())
    return VESK_ERROR_TARGET_WEIGHT;

  SteadyQp qp;
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> C = target->C.cast<double>();
  const Eigen::Matrix<double, STATE_DIM, 1> w = target->output_weight.cast<double>();
  const Eigen::Matrix<double, INPUT_DIM, 1> v = target->input_weight.cast<double>();
  qp.H.setZero();
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> CtW = C.transpose() * w.asDiagonal();
  qp.H.topLeftCorner<STATE_DIM, STATE_DIM>() = CtW.lazyProduct(C);
  qp.H.bottomRightCorner<INPUT_DIM, INPUT_DIM>() = v.asDiagonal();
  const Eigen::Matrix<double, STATE_DIM, 1> y = target->y.cast<double>();
  qp.g.head<STATE_DIM>() = CtW.lazyProduct(y);
  qp.g.tail<INPUT_DIM>() = v.asDiagonal() * target->u.cast<double>();
  // x = A x + B u + c  <=>  (A - I) x + B u = -c
  qp.E.leftCols<STATE_DIM>() =
      work.Adyn.cast<double>() - Eigen::Matrix<double, STATE_DIM, STATE_DIM>::Identity();
  qp.E.rightCols<INPUT_DIM>() = work.Bdyn.cast<double>();
  qp.e = -target->affine.cast<double>();

  // The tightest box any knot holds: a steady state stays put at all of them.
  qp.lo.setConstant(-INFINITY);
  qp.hi.setConstant(INFINITY);
  if (settings.state_bounds_enabled != 0) {
    const Eigen::Matrix<double, STATE_DIM, HORIZON - 1> lower =
        work.state_min.rightCols<HORIZON - 1>().cast<double>();
    const Eigen::Matrix<double, STATE_DIM, HORIZON - 1> upper =
        work.state_max.rightCols<HORIZON - 1>().cast<double>();
    if (lower.hasNaN() || upper.hasNaN()) return VESK_ERROR_BOUND_NAN;
    qp.lo.head<STATE_DIM>() = lower.rowwise().maxCoeff();
    qp.hi.head<STATE_DIM>() = upper.rowwise().minCoeff();
  }
  if (settings.input_bounds_enabled != 0) {
    const Eigen::Matrix<double, INPUT_DIM, HORIZON - 1> lower = work.input_min.cast<double>();
    const Eigen::Matrix<double, INPUT_DIM, HORIZON - 1> upper = work.input_max.cast<double>();
    if (lower.hasNaN() || upper.hasNaN()) return VESK_ERROR_BOUND_NAN;
    qp.lo.tail<INPUT_DIM>() = lower.rowwise().maxCoeff();
    qp.hi.tail<INPUT_DIM>() = upper.rowwise().minCoeff();
  }
  if ((qp.lo.array() > qp.hi.array()).any()) return VESK_ERROR_BOUNDS_CROSSED;

  Vector solution;
  int code = search(qp, solution);
  if (code == VESK_ERROR_NO_STEADY_STATE) code = enumerate(qp, solution);
  if (code != VESK_OK) return code;
  // A held variable is its bound to the bit; a free one may sit a rounding
  // outside, which the scalar's box would not hold.
  const Vector clipped = solution.cwiseMax(qp.lo).cwiseMin(qp.hi);
  for (int i = 0; i < STATE_DIM; ++i) x_ss[i] = static_cast<VeskScalar>(clipped(i));
  for (int j = 0; j < INPUT_DIM; ++j) u_ss[j] = static_cast<VeskScalar>(clipped(STATE_DIM + j));
  return VESK_OK;
}

}  // extern "C"
