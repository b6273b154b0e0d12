// The exact finish: the QP that the iteration converges to, solved with the
// bounds that the new slacks sit on held as equalities, and accepted only at
// a KKT point.
//
// The QP, over x_1..x_{N-1} and u_0..u_{N-2} with x_0 given:
//   sum_k (1/2 u_k' R u_k + r_k' u_k) + sum_{k=1}^{N-2} (1/2 x_k' Q x_k + q_k' x_k)
//   + 1/2 x_{N-1}' QT x_{N-1} + q_T' x_{N-1}
// with r_k = -(R .* uref_k), q_k = -(Q .* xref_k), q_T = -T' xref_{N-1}, the
// dynamics, and the held elements fixed at their bounds. QT = Pinf - rho I
// and T = Pinf, or with the per-stage cache QT = QN and T = terminal_linear.
// Only A, B, Q, R, QT, T and rho enter: the optimum is the QP's own, not the
// stored tables' approximation of it.
//
// Method. A Riccati sweep with the QP's weights, the held inputs of each
// stage eliminated (their rows of the gain are zero and their feedforward is
// minus the bound). Held states get multipliers nu: each adds nu e_j to the
// linear cost at its knot, so the solution is affine in nu. One backward
// sweep carries the base solution and one unit response per held state as
// columns of the same factorisation; the responses at the held positions
// form a small system M nu = bound - base, solved by elimination. A final
// single-column sweep with the multipliers in the linear cost gives the
// solution, and an adjoint sweep the input multipliers.
//
// Everything is computed in double, in fixed-size locals, and written to the
// workspace only once the result is accepted. Every product is lazy, so that
// nothing reaches Eigen's heap-capable kernels.

#include <cmath>
#include <cstring>

#include "admm_internal.h"
#include "linear_solve.h"

namespace {

constexpr int N = HORIZON;
constexpr int NX = STATE_DIM;
constexpr int NU = INPUT_DIM;
constexpr int COLUMNS = 1 + POLISH_MAX_HELD_STATES;  // base + one per held state

using StateMatrix = Eigen::Matrix<double, NX, NX>;
using InputMatrix = Eigen::Matrix<double, NU, NU>;
using Gain = Eigen::Matrix<double, NU, NX>;
using StateColumn = Eigen::Matrix<double, NX, 1>;
using InputColumn = Eigen::Matrix<double, NU, 1>;
using StateColumns = Eigen::Matrix<double, NX, COLUMNS>;
using InputColumns = Eigen::Matrix<double, NU, COLUMNS>;
using Small = Eigen::Matrix<double, POLISH_MAX_HELD_STATES, POLISH_MAX_HELD_STATES>;
using SmallColumn = Eigen::Matrix<double, POLISH_MAX_HELD_STATES, 1>;

// A free variable may lie this far outside its box (absolute), a rounding
// error of the solve, not a violated bound; a held state this far from its
// bound, relative to the bound where that exceeds 1.
constexpr double MARGIN = VESK_SCALAR_IS_FLOAT ? 1e-5 : 1e-9;
// A free input's stationarity, R u + r + B' lambda = 0, may miss by this much
// relative to the magnitudes it sums.
constexpr double STATIONARITY = 1e-10;

// Which elements the new slacks hold at a bound: -1 lower, +1 upper, 0 free.
struct ActiveSet {
  signed char input[NU][N - 1];
  signed char state[NX][N];  // knot 0 stays free: it is the given initial state
  int held_states;
  int held_state_knot[POLISH_MAX_HELD_STATES];
  int held_state_element[POLISH_MAX_HELD_STATES];
};

signed char side(VeskScalar slack, VeskScalar lower, VeskScalar upper) {
  if (slack == upper) return 1;
  if (slack == lower) return -1;
  return 0;
}

// False when more states are held than the small system takes.
bool find_active_set(const VeskSettings& settings, const VeskWorkspace& w, ActiveSet& set) {
  std::memset(&set, 0, sizeof set);
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i)
      set.input[i][k] = settings.input_bounds_enabled != 0
                            ? side(w.input_slack_new(i, k), w.input_min(i, k), w.input_max(i, k))
                            : 0;
  if (settings.state_bounds_enabled == 0) return true;
  for (int k = 1; k < N; ++k)
    for (int j = 0; j < NX; ++j) {
      set.state[j][k] = side(w.state_slack_new(j, k), w.state_min(j, k), w.state_max(j, k));
      if (set.state[j][k] == 0) continue;
      if (set.held_states == POLISH_MAX_HELD_STATES) return false;
      set.held_state_knot[set.held_states] = k;
      set.held_state_element[set.held_states] = j;
      ++set.held_states;
    }
  return true;
}

double bound_of(const VeskWorkspace& w, const ActiveSet& set, int j, int k) {
  return set.state[j][k] > 0 ? double(w.state_max(j, k)) : double(w.state_min(j, k));
}

struct Model {
  StateMatrix A;
  Eigen::Matrix<double, NX, NU> B;
  StateColumn Q;
  InputColumn R;
  StateMatrix terminal;  // QT
  double rho;
};

// The stage gains K_k (held rows zero) and, for every column, the
// feedforward D_k: u_k = -K_k x_k - D_k[:,c]. Column 0 carries the QP's
// linear costs and the held inputs' bounds; column 1 + s a unit linear cost
// on held state s and nothing else. False on a singular stage Hessian.
struct Sweep {
  Gain K[N - 1];
  InputColumns D[N - 1];
};

// Adds the linear cost of every column at knot k: the QP's to column 0, a
// one at each held state of this knot to its own column.
void add_linear_costs(const StateColumn (&base)[N], const ActiveSet& set, int k, StateColumns& p) {
  p.col(0) += base[k];
  for (int s = 0; s < set.held_states; ++s)
    if (set.held_state_knot[s] == k) p(set.held_state_element[s], 1 + s) += 1.0;
}

bool backward(const Model& m, const VeskWorkspace& w, const ActiveSet& set,
              const StateColumn (&base)[N], const InputColumn (&input_linear)[N - 1],
              Sweep& sweep) {
  // Only the columns in use: the base and one per held state.
  const int used = 1 + set.held_states;
  StateMatrix P = m.terminal;
  StateColumns p = StateColumns::Zero();
  add_linear_costs(base, set, N - 1, p);
  for (int k = N - 2; k >= 0; --k) {
    Eigen::Matrix<double, NU, NX> BtP;
    BtP.noalias() = m.B.transpose().lazyProduct(P);
    InputMatrix H = m.R.asDiagonal();
    H.noalias() += BtP.lazyProduct(m.B);
    Eigen::Matrix<double, NU, NX + COLUMNS> rhs;
    rhs.leftCols<NX>().noalias() = BtP.lazyProduct(m.A);
    rhs.middleCols(NX, used).noalias() = m.B.transpose().lazyProduct(p.leftCols(used));
    rhs.col(NX) += input_linear[k];
    // Held inputs: their value is the bound (column 0), zero in the unit
    // responses; the free rows see it through H.
    InputColumn held = InputColumn::Zero();
    for (int i = 0; i < NU; ++i) {
      if (set.input[i][k] == 0) continue;
      held(i) = set.input[i][k] > 0 ? double(w.input_max(i, k)) : double(w.input_min(i, k));
    }
    rhs.col(NX).noalias() += H.lazyProduct(held);
    for (int i = 0; i < NU; ++i) {
      if (set.input[i][k] == 0) continue;
      H.row(i).setZero();
      H.col(i).setZero();
      H(i, i) = 1.0;
      rhs.row(i).setZero();
      rhs(i, NX) = -held(i);
    }
    if (!solve_in_place(H, rhs, NX + used)) return false;
    sweep.K[k] = rhs.leftCols<NX>();
    sweep.D[k].leftCols(used) = rhs.middleCols(NX, used);
    // The cost-to-go of this policy (Joseph form, valid for any gain):
    //   P_k = Q + K'RK + F'PF,  p_k = q_k + K'(R d - r_k) + F'(p - P B d),
    // F = A - BK, with r_k in the base column only.
    const Gain& K = sweep.K[k];
    StateMatrix F = m.A;
    F.noalias() -= m.B.lazyProduct(K);
    {
      StateMatrix PF, next;
      PF.noalias() = P.lazyProduct(F);
      next.noalias() = F.transpose().lazyProduct(PF);
      const Gain RK = m.R.asDiagonal() * K;
      next.noalias() += K.transpose().lazyProduct(RK);
      next.diagonal() += m.Q;
      Eigen::Matrix<double, NX, NU> PB;
      PB.noalias() = P.lazyProduct(m.B);
      // p - P B d, in place, then p_k = F' (p - P B d) + K' R d + q_k.
      p.leftCols(used).noalias() -= PB.lazyProduct(sweep.D[k].leftCols(used));
      P = 0.5 * (next + next.transpose());
    }
    for (int c = 0; c < used; ++c) {
      const StateColumn remainder = p.col(c);
      p.col(c).noalias() = F.transpose().lazyProduct(remainder);
    }
    InputColumns Rd;
    Rd.leftCols(used) = m.R.asDiagonal() * sweep.D[k].leftCols(used);
    Rd.col(0) -= input_linear[k];
    p.leftCols(used).noalias() += K.transpose().lazyProduct(Rd.leftCols(used));
    add_linear_costs(base, set, k, p);
  }
  return true;
}

// One element's share of the KKT conditions: a free element lies in its box
// (within MARGIN) where the bounds are on; a held one lies at its bound, in
// a box that is not empty (the projection puts a slack on the upper bound
// of a crossed box, where no point is feasible), and its multiplier pushes
// outward at its side, unless the box is a single point, where either sign
// is right. A held input is its bound exactly; a held state is rolled out,
// and meets its bound only as well as the small system was solved.
bool kkt_holds(signed char held, double value, double multiplier, double lower, double upper,
               bool bounded) {
  if (held == 0) return !bounded || (value >= lower - MARGIN && value <= upper + MARGIN);
  if (!(lower <= upper)) return false;
  const double bound = held > 0 ? upper : lower;
  if (!(std::abs(value - bound) <= MARGIN * std::fmax(1.0, std::abs(bound)))) return false;
  return lower == upper || !(held * multiplier < 0.0);
}

// Finite in the library's scalar: a double beyond float's range is not.
template <typename Matrix>
bool finite_when_stored(const Matrix& m) {
  return m.template cast<VeskScalar>().allFinite();
}

// x and u of column c: from x0 (column 0) or from zero.
void rollout(const Model& m, const Sweep& sweep, int c, const StateColumn& x0,
             Eigen::Matrix<double, NX, N>& x, Eigen::Matrix<double, NU, N - 1>& u) {
  x.col(0) = c == 0 ? x0 : StateColumn::Zero();
  for (int k = 0; k < N - 1; ++k) {
    u.col(k).noalias() = -sweep.K[k].lazyProduct(x.col(k)) - sweep.D[k].col(c);
    x.col(k + 1).noalias() = m.A.lazyProduct(x.col(k)) + m.B.lazyProduct(u.col(k));
  }
}

}  // namespace

extern "C" {

int vesk_polish(VeskSolver* solver) {
  if (constant_time_fault(solver) != VESK_OK) return 1;
  const VeskSettings& settings = *solver->settings;
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& w = *solver->work;

  ActiveSet set;
  if (!find_active_set(settings, w, set)) return 1;

  Model m;
  m.A = w.Adyn.cast<double>();
  m.B = w.Bdyn.cast<double>();
  m.Q = w.Q.cast<double>();
  m.R = w.R.cast<double>();
  m.rho = double(cache.rho);
#if VESK_STAGE_CACHE
  m.terminal = cache.QN.cast<double>();
  const StateMatrix T = cache.terminal_linear.cast<double>();
#else
  m.terminal = cache.Pinf.cast<double>();  // Pinf - rho I
  m.terminal.diagonal().array() -= m.rho;
  const StateMatrix T = cache.Pinf.cast<double>();
#endif
  const StateColumn x0 = w.x.col(0).cast<double>();

  // The QP's linear costs per knot (knot 0's only reaches a constant) and
  // per interval.
  StateColumn linear[N];
  for (int k = 0; k < N - 1; ++k)
    linear[k] = -(m.Q.array() * w.Xref.col(k).cast<double>().array()).matrix();
  const StateColumn reference_end = w.Xref.col(N - 1).cast<double>();
  linear[N - 1].noalias() = -(T.transpose().lazyProduct(reference_end));  // q_T = -T' xref
  InputColumn input_linear[N - 1];
  for (int k = 0; k < N - 1; ++k)
    input_linear[k] = -(m.R.array() * w.Uref.col(k).cast<double>().array()).matrix();

  Sweep sweep;
  if (!backward(m, w, set, linear, input_linear, sweep)) return 1;

  // The held states' multipliers: M nu = bound - base at the held positions.
  Eigen::Matrix<double, NX, N> x;
  Eigen::Matrix<double, NU, N - 1> u;
  SmallColumn nu = SmallColumn::Zero();
  if (set.held_states > 0) {
    Small M = Small::Identity();
    SmallColumn rhs = SmallColumn::Zero();
    rollout(m, sweep, 0, x0, x, u);
    for (int a = 0; a < set.held_states; ++a) {
      const int k = set.held_state_knot[a], j = set.held_state_element[a];
      rhs(a) = bound_of(w, set, j, k) - x(j, k);
    }
    for (int b = 0; b < set.held_states; ++b) {
      rollout(m, sweep, 1 + b, x0, x, u);
      for (int a = 0; a < set.held_states; ++a) {
        M(a, b) = x(set.held_state_element[a], set.held_state_knot[a]);
      }
    }
    Eigen::Matrix<double, POLISH_MAX_HELD_STATES, 1> solution = rhs;
    if (!solve_in_place(M, solution)) return 1;
    nu = solution;
  }

  // The solution: the base plus the responses weighted by nu, summed in the
  // feedforward so that one rollout gives it. x is that rollout and is
  // written as it is: where held states make the small system singular, it
  // may miss their bounds, and the acceptance test must see that. (Held
  // inputs come out as their bounds exactly: their rows of the gain are zero,
  // their feedforward is minus the bound in the base column and zero in the
  // responses that nu adds to it.)
  for (int k = 0; k < N - 1; ++k) {
    for (int s = 0; s < set.held_states; ++s) sweep.D[k].col(0) += nu(s) * sweep.D[k].col(1 + s);
  }
  rollout(m, sweep, 0, x0, x, u);

  // Costates and the held inputs' multipliers:
  //   lambda_{N-1} = Q_T x_{N-1} + q_T + nu_{N-1},
  //   lambda_k = Q x_k + q_k + A' lambda_{k+1} + nu_k,
  //   nu_input_k = -(R u_k + r_k + B' lambda_{k+1}),
  // which for a free input is the stationarity residual instead. Beside
  // each costate, `size` sums the magnitudes of its terms, so that the
  // residual is judged against what it summed, cancellation included.
  Eigen::Matrix<double, NX, N> state_multiplier = Eigen::Matrix<double, NX, N>::Zero();
  for (int s = 0; s < set.held_states; ++s)
    state_multiplier(set.held_state_element[s], set.held_state_knot[s]) = nu(s);
  Eigen::Matrix<double, NU, N - 1> input_multiplier, input_size;
  StateColumn lambda, size;
  lambda.noalias() = m.terminal.lazyProduct(x.col(N - 1));
  lambda += linear[N - 1] + state_multiplier.col(N - 1);
  size.noalias() = m.terminal.cwiseAbs().lazyProduct(x.col(N - 1).cwiseAbs());
  size += linear[N - 1].cwiseAbs() + state_multiplier.col(N - 1).cwiseAbs();
  for (int k = N - 2; k >= 0; --k) {
    const InputColumn Ru = m.R.asDiagonal() * u.col(k);
    input_multiplier.col(k).noalias() =
        -(Ru + input_linear[k] + m.B.transpose().lazyProduct(lambda));
    input_size.col(k).noalias() =
        Ru.cwiseAbs() + input_linear[k].cwiseAbs() + m.B.transpose().cwiseAbs().lazyProduct(size);
    if (k > 0) {
      const StateColumn Qx = m.Q.asDiagonal() * x.col(k);
      StateColumn previous, previous_size;
      previous.noalias() = m.A.transpose().lazyProduct(lambda);
      previous += Qx + linear[k] + state_multiplier.col(k);
      previous_size.noalias() = m.A.transpose().cwiseAbs().lazyProduct(size);
      previous_size += Qx.cwiseAbs() + linear[k].cwiseAbs() + state_multiplier.col(k).cwiseAbs();
      lambda = previous;
      size = previous_size;
    }
  }

  // The duals the iteration holds at this point: multiplier / rho, zero off
  // the set. A tiny rho can overflow them.
  Eigen::Matrix<double, NU, N - 1> input_dual = Eigen::Matrix<double, NU, N - 1>::Zero();
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i)
      if (set.input[i][k] != 0) input_dual(i, k) = input_multiplier(i, k) / m.rho;
  const Eigen::Matrix<double, NX, N> state_dual = state_multiplier / m.rho;

  // Acceptance: a KKT point of the values to be written, nothing NaN or
  // infinite once stored. x is u's rollout, so the dynamics hold; the held
  // states' test below is also the small system's residual, since the
  // rollout at the held positions is base + M nu.
  if (!finite_when_stored(x) || !finite_when_stored(u) || !finite_when_stored(input_dual) ||
      !finite_when_stored(state_dual)) {
    return 1;
  }
  const bool inputs_bounded = settings.input_bounds_enabled != 0;
  const bool states_bounded = settings.state_bounds_enabled != 0;
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i) {
      const signed char held = set.input[i][k];
      const double lower = w.input_min(i, k), upper = w.input_max(i, k);
      if (!kkt_holds(held, u(i, k), input_multiplier(i, k), lower, upper, inputs_bounded)) return 1;
      if (held == 0 && !(std::abs(input_multiplier(i, k)) <= STATIONARITY * input_size(i, k)))
        return 1;
    }
  for (int k = 1; k < N; ++k)
    for (int j = 0; j < NX; ++j) {
      const double lower = w.state_min(j, k), upper = w.state_max(j, k);
      if (!kkt_holds(set.state[j][k], x(j, k), state_multiplier(j, k), lower, upper,
                     states_bounded))
        return 1;
    }

  // Accepted: the iteration's fixed point. Slacks are the solution clipped
  // into the box (which moves only what lies within the margin), the held
  // elements' slacks their bounds, duals the multipliers over rho. x and the
  // slacks then differ by at most the margin, which the primal residuals
  // report; the dual residuals are zero.
  w.u = u.cast<VeskScalar>();
  w.x.rightCols<N - 1>() = x.rightCols<N - 1>().cast<VeskScalar>();
  w.input_slack_new = w.u;
  w.state_slack_new = w.x;
  if (settings.input_bounds_enabled != 0) {
    w.input_slack_new = w.input_max.cwiseMin(w.input_min.cwiseMax(w.u));
  }
  if (settings.state_bounds_enabled != 0) {
    w.state_slack_new.rightCols<N - 1>() = w.state_max.rightCols<N - 1>().cwiseMin(
        w.state_min.rightCols<N - 1>().cwiseMax(w.x.rightCols<N - 1>()));
  }
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i)
      if (set.input[i][k] != 0)
        w.input_slack_new(i, k) = set.input[i][k] > 0 ? w.input_max(i, k) : w.input_min(i, k);
  for (int s = 0; s < set.held_states; ++s) {
    const int k = set.held_state_knot[s], j = set.held_state_element[s];
    w.state_slack_new(j, k) = set.state[j][k] > 0 ? w.state_max(j, k) : w.state_min(j, k);
  }
  w.input_slack = w.input_slack_new;
  w.state_slack = w.state_slack_new;
  w.input_dual = input_dual.cast<VeskScalar>();
  w.state_dual = state_dual.cast<VeskScalar>();
  w.state_primal_residual = (w.x - w.state_slack_new).cwiseAbs().maxCoeff();
  w.input_primal_residual = (w.u - w.input_slack_new).cwiseAbs().maxCoeff();
  w.state_dual_residual = 0;
  w.input_dual_residual = 0;
  w.status = STATUS_CONVERGED;
  w.polished = 1;
  return 0;
}

}  // extern "C"

extern "C" {

int vesk_solve_mpc_polished(VeskSolver* solver) {
  const int refused = start_solve(solver);
  if (refused != 0) return refused;
  const VeskSettings& settings = *solver->settings;
  VeskWorkspace& work = *solver->work;
  // The set the new slacks sit on, and for how many iterations it has not
  // changed; a set is tried once.
  ActiveSet last, now;
  bool have_last = false;
  bool tried = false;
  int unchanged = 0;
  for (std::int32_t iteration = next_iteration(0, settings.max_iterations); iteration != 0;
       iteration = next_iteration(iteration, settings.max_iterations)) {
    work.iteration = iteration;
    update_linear_cost(solver);
    update_primal(solver);
    update_slack(solver);
    update_dual(solver);
    const bool fits = find_active_set(settings, work, now);
    if (have_last && std::memcmp(&now, &last, sizeof now) == 0) {
      ++unchanged;
    } else {
      last = now;
      have_last = true;
      tried = false;
      unchanged = 0;
    }
    if (fits && !tried && unchanged >= POLISH_AFTER_STABLE) {
      tried = true;
      if (vesk_polish(solver) == 0) return 0;
    }
    if (termination_test_due(settings, iteration) && residuals_pass(solver)) {
      work.status = STATUS_CONVERGED;
      return 0;
    }
    roll_slacks_forward(work);
  }
  return 1;
}

}  // extern "C"
