// The four ADMM phases, the termination test and the iterating solve.
//
// Aliasing: every .noalias() below writes a column, a small vector or a
// field whose right-hand side reads other columns or fields, or the
// destination only element by element, so evaluating straight into the
// destination gives the same values as going through a temporary.
//
// Lazy products keep Eigen on its unrolled coefficient-based kernel instead
// of the general matrix-vector one, which is slower at these sizes and drags
// heap-capable code into the build.

#include <cmath>
#include <limits>

#include "admm_internal.h"

namespace {

// A v summed in groups of Width columns, each its own short chain of
// multiply-adds, and the groups added left to right; the last group takes
// whatever columns remain. One chain over all columns would be as long as A
// is wide, and these products sit on the dependency chains of both sweeps.
// Up to three groups are added in one pass, as (g0 + g1) + g2; further
// groups are added to that sum one at a time.
template <int Width, int Group, typename Matrix, typename Vector>
EIGEN_ALWAYS_INLINE Eigen::Matrix<VeskScalar, Matrix::RowsAtCompileTime, 1> column_group(
    const Eigen::MatrixBase<Matrix>& A, const Eigen::MatrixBase<Vector>& v) {
  constexpr int FIRST = Group * Width;
  constexpr int COLS = Matrix::ColsAtCompileTime;
  constexpr int W = COLS - FIRST < Width ? COLS - FIRST : Width;
  Eigen::Matrix<VeskScalar, Matrix::RowsAtCompileTime, 1> group;
  group.noalias() = A.template middleCols<W>(FIRST).lazyProduct(v.template segment<W>(FIRST));
  return group;
}

template <int Width, int Group, int Groups, typename Matrix, typename Vector, typename Sum>
EIGEN_ALWAYS_INLINE void add_column_groups(const Eigen::MatrixBase<Matrix>& A,
                                           const Eigen::MatrixBase<Vector>& v, Sum& sum) {
  if constexpr (Group < Groups) {
    sum += column_group<Width, Group>(A, v);
    add_column_groups<Width, Group + 1, Groups>(A, v, sum);
  }
}

template <int Width, typename Matrix, typename Vector>
EIGEN_ALWAYS_INLINE Eigen::Matrix<VeskScalar, Matrix::RowsAtCompileTime, 1> grouped_product(
    const Eigen::MatrixBase<Matrix>& A, const Eigen::MatrixBase<Vector>& v) {
  constexpr int GROUPS = (Matrix::ColsAtCompileTime + Width - 1) / Width;
  if constexpr (GROUPS == 1) {
    return column_group<Width, 0>(A, v);
  } else if constexpr (GROUPS == 2) {
    return column_group<Width, 0>(A, v) + column_group<Width, 1>(A, v);
  } else {
    Eigen::Matrix<VeskScalar, Matrix::RowsAtCompileTime, 1> sum =
        (column_group<Width, 0>(A, v) + column_group<Width, 1>(A, v)) +
        column_group<Width, 2>(A, v);
    add_column_groups<Width, 3, GROUPS>(A, v, sum);
    return sum;
  }
}

using GainMatrix = Eigen::Matrix<VeskScalar, INPUT_DIM, STATE_DIM>;
using InputSquare = Eigen::Matrix<VeskScalar, INPUT_DIM, INPUT_DIM>;
using StateSquare = Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM>;

// Stage k's gain and the terminal linear cost's matrix: the stage's own with
// the per-stage cache, the stationary ones at every stage without it (the
// sweep picks its matrices itself).
#if VESK_STAGE_CACHE
const GainMatrix& gain(const VeskCache& cache, int k) { return cache.stage[k].K; }
const StateSquare& terminal_linear(const VeskCache& cache) { return cache.terminal_linear; }
#else
const GainMatrix& gain(const VeskCache& cache, int) { return cache.Kinf; }
const StateSquare& terminal_linear(const VeskCache& cache) { return cache.Pinf; }
#endif

// Each state element's penalty: rho, or the cache's rho / scale^2 (at a
// knot no narrower than the element's widest box).
#if VESK_STAGE_CACHE
const StateVector& state_penalty(const VeskCache& cache) { return cache.state_penalty; }
// Element j's at knot k: times the knot's narrowing squared.
VeskScalar state_penalty_at(const VeskCache& cache, int j, int k) {
  const VeskScalar n = cache.state_narrowing(j, k);
  return cache.state_penalty(j) * (n * n);
}
#else
StateVector state_penalty(const VeskCache& cache) { return StateVector::Constant(cache.rho); }
#endif

// The subproblem's Hessians, which the stages were computed for: at state
// knot k diag(Q) plus the knot's penalties, on an input diag(R) plus the
// input's; at the terminal knot the cost-to-go the sweep starts from.
StateVector state_hessian(const VeskCache& cache, const VeskWorkspace& work, int k) {
#if VESK_STAGE_CACHE
  return work.Q + knot_penalties(cache.state_penalty, cache.state_narrowing.col(k));
#else
  (void)k;
  return work.Q + state_penalty(cache);
#endif
}

InputVector input_hessian(const VeskCache& cache, const VeskWorkspace& work) {
#if VESK_STAGE_CACHE
  return work.R + cache.input_penalty;
#else
  return work.R + InputVector::Constant(cache.rho);
#endif
}

StateSquare terminal_hessian(const VeskCache& cache) {
#if VESK_STAGE_CACHE
  StateSquare H = cache.QN;
  H.diagonal() += knot_penalties(cache.state_penalty, cache.state_narrowing.col(HORIZON - 1));
  return H;
#else
  return cache.Pinf;
#endif
}

// The affine term's linear costs (vesk_refresh_affine), added last so that
// without one no bit changes.
void add_affine_costs(VeskWorkspace& work) {
  if (work.affine_active == 0) return;
  work.r += work.affine_input_cost;
  work.q.leftCols<HORIZON - 1>() += work.affine_state_cost.leftCols<HORIZON - 1>();
  work.p.col(HORIZON - 1) += work.affine_state_cost.col(HORIZON - 1);
}

// Column k := column k+1, front to back, so that each column is read before
// it is overwritten; the last column stays, and so is repeated.
template <typename Trajectory>
void shift_one_knot(Trajectory& m) {
  for (int k = 0; k + 1 < m.cols(); ++k) m.col(k) = m.col(k + 1);
}

// With full weights the stage's reference terms are -(Q xref + S uref) for
// the state and -(S' xref + R uref) for the input (the last knot has no
// input, and its q is not read); the rest is the same.

// The references' part, the products with the full matrices, is the same
// at every iteration: vesk_refresh_affine writes it once per solve.
void full_weight_reference_costs(VeskWorkspace& work) {
  constexpr int INTERVALS = HORIZON - 1;
  work.weight_state_cost.noalias() = -work.state_weight.lazyProduct(work.Xref);
  work.weight_state_cost.leftCols<INTERVALS>().noalias() -=
      work.cross_weight.lazyProduct(work.Uref);
  work.weight_input_cost.noalias() = -work.input_weight.lazyProduct(work.Uref);
  work.weight_input_cost.noalias() -=
      work.cross_weight.transpose().lazyProduct(work.Xref.leftCols<INTERVALS>());
}

void full_weight_linear_cost(const VeskCache& cache, VeskWorkspace& work) {
#if VESK_STAGE_CACHE
  work.r.noalias() = work.weight_input_cost -
                     cache.input_penalty.asDiagonal() * (work.input_slack_new - work.input_dual);
  work.q.noalias() =
      work.weight_state_cost - (knot_penalties(cache.state_penalty, cache.state_narrowing).array() *
                                (work.state_slack_new - work.state_dual).array())
                                   .matrix();
  work.p.col(HORIZON - 1).noalias() =
      -terminal_linear(cache).transpose().lazyProduct(work.Xref.col(HORIZON - 1));
  work.p.col(HORIZON - 1).noalias() -=
      knot_penalties(cache.state_penalty, cache.state_narrowing.col(HORIZON - 1))
          .cwiseProduct(work.state_slack_new.col(HORIZON - 1) - work.state_dual.col(HORIZON - 1));
#else
  const VeskScalar rho = cache.rho;
  work.r.noalias() = work.weight_input_cost - rho * (work.input_slack_new - work.input_dual);
  work.q.noalias() = work.weight_state_cost - rho * (work.state_slack_new - work.state_dual);
  work.p.col(HORIZON - 1).noalias() =
      -terminal_linear(cache).transpose().lazyProduct(work.Xref.col(HORIZON - 1));
  work.p.col(HORIZON - 1).noalias() -=
      rho * (work.state_slack_new.col(HORIZON - 1) - work.state_dual.col(HORIZON - 1));
#endif
  add_affine_costs(work);
}

// The penalties the subproblem adds to the weights at state knot k and on
// an input: the Hessians above less Q and R.
StateVector knot_penalty(const VeskCache& cache, int k) {
#if VESK_STAGE_CACHE
  return knot_penalties(cache.state_penalty, cache.state_narrowing.col(k));
#else
  (void)k;
  return state_penalty(cache);
#endif
}

InputVector input_penalty(const VeskCache& cache) {
#if VESK_STAGE_CACHE
  return cache.input_penalty;
#else
  return InputVector::Constant(cache.rho);
#endif
}

// vesk_refresh_affine's costs with full weights: the particular trajectory's
// (Q + penalty) xbar + S ubar at state knot k and S' xbar + (R + penalty)
// ubar on interval k; knot k's state cost needs ubar[k], so each knot's is
// written on its own interval.
void full_weight_affine_costs(const VeskCache& cache, VeskWorkspace& work) {
  StateVector xbar = StateVector::Zero();
  work.affine_state_cost.col(0).setZero();  // x[0] is given
  for (int k = 0; k < HORIZON - 1; ++k) {
    InputVector ubar;
    ubar.noalias() = -gain(cache, k).lazyProduct(xbar);
    InputVector input_cost;
    input_cost.noalias() = work.input_weight.lazyProduct(ubar);
    input_cost.noalias() += work.cross_weight.transpose().lazyProduct(xbar);
    work.affine_input_cost.col(k) = input_cost + input_penalty(cache).cwiseProduct(ubar);
    if (k > 0) {
      StateVector state_cost;
      state_cost.noalias() = work.state_weight.lazyProduct(xbar);
      state_cost.noalias() += work.cross_weight.lazyProduct(ubar);
      work.affine_state_cost.col(k) = state_cost + knot_penalty(cache, k).cwiseProduct(xbar);
    }
    StateVector next;
    next.noalias() = work.Adyn.lazyProduct(xbar) + work.Bdyn.lazyProduct(ubar);
    xbar = next + work.affine_term.col(k);
  }
  work.affine_state_cost.col(HORIZON - 1).noalias() = terminal_hessian(cache).lazyProduct(xbar);
}

}  // namespace

extern "C" {

// The affine term c splits the subproblem's trajectory in two: a particular
// one from xbar[0] = 0 under the stages' own feedback,
//   ubar[k] = -K_k xbar[k],  xbar[k+1] = Adyn xbar[k] + Bdyn ubar[k] + c[k],
// and a deviation from it that follows the linear model from x[0]. The
// deviation's costs gain the linear terms M_k xbar[k] and N ubar[k] (the
// Hessians above; with full weights M_k xbar[k] + S ubar[k] and
// S' xbar[k] + N ubar[k]), its sweep is today's, and ubar - K (x - xbar) - d is
// -K x - d: so the sweep runs on the shifted linear costs and the rollout
// adds c. Bounded work, once per solve and per rewrite of the stages.
void vesk_refresh_affine(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  if (work.full_weights != 0) full_weight_reference_costs(work);
  work.affine_active = no_affine_term(work) ? 0 : 1;
  if (work.affine_active == 0) return;
  if (work.full_weights != 0) {
    full_weight_affine_costs(cache, work);
    return;
  }
  const InputVector input_weight = input_hessian(cache, work);
  StateVector xbar = StateVector::Zero();
  work.affine_state_cost.col(0).setZero();  // x[0] is given
  for (int k = 0; k < HORIZON - 1; ++k) {
    InputVector ubar;
    ubar.noalias() = -gain(cache, k).lazyProduct(xbar);
    work.affine_input_cost.col(k) = input_weight.cwiseProduct(ubar);
    StateVector next;
    next.noalias() = work.Adyn.lazyProduct(xbar) + work.Bdyn.lazyProduct(ubar);
    xbar = next + work.affine_term.col(k);
    if (k + 1 < HORIZON - 1)
      work.affine_state_cost.col(k + 1) = state_hessian(cache, work, k + 1).cwiseProduct(xbar);
  }
  work.affine_state_cost.col(HORIZON - 1).noalias() = terminal_hessian(cache).lazyProduct(xbar);
}

void update_primal(VeskSolver* solver) {
  backward_pass_grad(solver);
  forward_pass(solver);
}

// For k = N-2 down to 0, with N = HORIZON and stage k's Quu_inv, AmBKt, K:
//   s      = Bdyn^T p[k+1] + r[k]
//   d[k]   = Quu_inv s
//   p[k]   = (q[k] + AmBKt p[k+1]) - K^T r[k]
// Quu_inv was computed offline for this rho, so the step is a product, not a
// solve. Only AmBKt p[k+1] lies on the chain from one k to the next. A
// transposed gain turns K^T r into whole-column multiply-adds: Kinf's,
// transposed once, and then K^T r formed for every k before the sweep; or
// the stage's stored K^T, in the step itself, so that each stage's
// matrices are read together, once (a pass over every stage's K^T first
// made the sweep a sixth slower at N = 50, where the stages no longer fit
// in L1). Either way each column is the value the step would compute.
void backward_pass_grad(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
#if VESK_STAGE_CACHE
  for (int k = HORIZON - 2; k >= 0; --k) {
    const VeskStage& stage = cache.stage[k];
    StateVector feedback;  // K^T r[k]
    feedback.noalias() = stage.Kt.lazyProduct(work.r.col(k));
    InputVector s;
    s.noalias() = work.Bdyn.transpose().lazyProduct(work.p.col(k + 1)) + work.r.col(k);
    work.d.col(k).noalias() = stage.Quu_inv.lazyProduct(s);
    work.p.col(k).noalias() =
        (work.q.col(k) + grouped_product<4>(stage.AmBKt, work.p.col(k + 1))) - feedback;
  }
#else
  Eigen::Matrix<VeskScalar, STATE_DIM, HORIZON - 1> feedback;  // column k: K^T r[k]
  const Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM> KinfT = cache.Kinf.transpose();
  feedback.noalias() = KinfT.lazyProduct(work.r);
  for (int k = HORIZON - 2; k >= 0; --k) {
    InputVector s;
    s.noalias() = work.Bdyn.transpose().lazyProduct(work.p.col(k + 1)) + work.r.col(k);
    work.d.col(k).noalias() = cache.Quu_inv.lazyProduct(s);
    work.p.col(k).noalias() =
        (work.q.col(k) + grouped_product<4>(cache.AmBKt, work.p.col(k + 1))) - feedback.col(k);
  }
#endif
}

// For i = 0 up to N-2, with stage i's gain K:
//   u[i]   = -(K x[i]) - d[i]
//   x[i+1] = Adyn x[i] + Bdyn u[i] (+ affine_term[:,i] when it is active)
// x[0] is the caller's initial state and is only read. Bdyn u[i] sits on the
// chain from one step to the next, so it is summed in two halves of the
// inputs, inline, from the local copy of u[i] rather than from the column
// just stored.
void forward_pass(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  constexpr int HALF = INPUT_DIM / 2;
  for (int i = 0; i < HORIZON - 1; ++i) {
    InputVector u;
    u.noalias() = -grouped_product<4>(gain(cache, i), work.x.col(i)) - work.d.col(i);
    work.u.col(i) = u;
    if constexpr (HALF == 0) {
      work.x.col(i + 1).noalias() =
          grouped_product<4>(work.Adyn, work.x.col(i)) + work.Bdyn.lazyProduct(u);
    } else {
      work.x.col(i + 1).noalias() =
          grouped_product<4>(work.Adyn, work.x.col(i)) +
          (work.Bdyn.leftCols<HALF>().lazyProduct(u.head<HALF>()) +
           work.Bdyn.rightCols<INPUT_DIM - HALF>().lazyProduct(u.tail<INPUT_DIM - HALF>()));
    }
    if (work.affine_active != 0) work.x.col(i + 1) += work.affine_term.col(i);
  }
}

//   input_slack_new = clip(u + input_dual)
//   state_slack_new = clip(x + state_dual)
// clip(v) = min(upper, max(lower, v)) with the bound as the first operand, so
// the bound wins every comparison that is not strictly true: a NaN becomes the
// lower bound, and crossed bounds give the upper one. Eigen's cwiseMax/cwiseMin
// keep std::max/std::min operand order, vectorised or not. The sum and its
// projection go in one pass: the sum is rounded to the scalar either way, so
// the result is that of summing first and clipping after. Knot 0's state is
// given, not chosen: its slack is the plain sum, never clipped, so an initial
// state outside its box leaves no residual there.
//
// A state element with a weight w > 0 has a soft box, and its slack is the
// proximal map of the box's indicator plus w * dist(., box), for the
// element's penalty rho': with v = x + state_dual and t = w / rho',
//   z = v inside the box, max(upper, v - t) above it, min(lower, v + t) below,
// that is the clip of v to the box widened to [min(lower, v + t),
// max(upper, v - t)]. A hard element takes t = +inf, which leaves its box as
// it is and its clip to the bit.
void update_slack(VeskSolver* solver) {
  const VeskSettings& settings = *solver->settings;
  VeskWorkspace& work = *solver->work;
  if (settings.input_bounds_enabled != 0) {
    work.input_slack_new =
        work.input_max.cwiseMin(work.input_min.cwiseMax(work.u + work.input_dual));
  } else {
    work.input_slack_new = work.u + work.input_dual;
  }
  if (settings.state_bounds_enabled != 0) {
    constexpr int CHOSEN = HORIZON - 1;  // knots 1..N-1
    work.state_slack_new.col(0) = work.x.col(0) + work.state_dual.col(0);
    const auto lower = work.state_min.rightCols<CHOSEN>();
    const auto upper = work.state_max.rightCols<CHOSEN>();
    if ((work.state_bound_weight.array() == VeskScalar(0)).all()) {
      work.state_slack_new.rightCols<CHOSEN>() = upper.cwiseMin(
          lower.cwiseMax(work.x.rightCols<CHOSEN>() + work.state_dual.rightCols<CHOSEN>()));
    } else {
      // t = w / rho', and +inf for a hard element, whose bounds then stay
      // as they are: the same clip, operand for operand.
      StateVector shrink;
      const StateVector& penalty = state_penalty(*solver->cache);
      for (int j = 0; j < STATE_DIM; ++j)
        shrink(j) = work.state_bound_weight(j) == VeskScalar(0)
                        ? std::numeric_limits<VeskScalar>::infinity()
                        : work.state_bound_weight(j) / penalty(j);
#if VESK_STAGE_CACHE
      // One knot at a time: a knot narrower than the element's widest box
      // has a penalty, and so a t, of its own.
      const VeskCache& cache = *solver->cache;
      for (int k = 1; k < HORIZON; ++k) {
        StateVector t = shrink;
        if (!(cache.state_narrowing.col(k).array() == VeskScalar(1)).all()) {
          for (int j = 0; j < STATE_DIM; ++j)
            if (work.state_bound_weight(j) != VeskScalar(0))
              t(j) = work.state_bound_weight(j) / state_penalty_at(cache, j, k);
        }
        const StateVector v = work.x.col(k) + work.state_dual.col(k);
        work.state_slack_new.col(k) = work.state_max.col(k).cwiseMax(v - t).cwiseMin(
            work.state_min.col(k).cwiseMin(v + t).cwiseMax(v));
      }
#else
      const auto t = shrink.replicate<1, CHOSEN>();
      Eigen::Matrix<VeskScalar, STATE_DIM, CHOSEN> v =
          work.x.rightCols<CHOSEN>() + work.state_dual.rightCols<CHOSEN>();
      work.state_slack_new.rightCols<CHOSEN>() =
          upper.cwiseMax(v - t).cwiseMin(lower.cwiseMin(v + t).cwiseMax(v));
#endif
    }
  } else {
    work.state_slack_new = work.x + work.state_dual;
  }
}

//   input_dual = (input_dual + u) - input_slack_new
//   state_dual = (state_dual + x) - state_slack_new
void update_dual(VeskSolver* solver) {
  VeskWorkspace& work = *solver->work;
  work.input_dual = work.input_dual + work.u - work.input_slack_new;
  work.state_dual = work.state_dual + work.x - work.state_slack_new;
}

//   r     = (-rho) (input_slack_new - input_dual) - Uref .* R
//   q     = -(Xref .* Q) - rho (state_slack_new - state_dual)
//   p[N-1] = -(Xref[N-1]^T T)^T - rho (state_slack_new[N-1] - state_dual[N-1])
// The terminal knot weighs the reference with T in place of Q: Pinf, or with
// the per-stage cache terminal_linear. The input reference comes last, so
// that a zero one subtracts +0 and changes no bit; the affine term's costs
// come after everything, and only when there is one.
void update_linear_cost(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  if (work.full_weights != 0) {
    full_weight_linear_cost(cache, work);
    return;
  }
#if VESK_STAGE_CACHE
  // The same with rho per element, the cache's penalties rho / scale^2,
  // and for states per knot, times each knot's narrowing squared: rho
  // itself without scaling, where each product rounds as rho's does.
  work.r = (-cache.input_penalty).asDiagonal() * (work.input_slack_new - work.input_dual) -
           work.R.asDiagonal() * work.Uref;
  work.q.noalias() = -(work.Q.asDiagonal() * work.Xref) -
                     (knot_penalties(cache.state_penalty, cache.state_narrowing).array() *
                      (work.state_slack_new - work.state_dual).array())
                         .matrix();
  work.p.col(HORIZON - 1).noalias() =
      -terminal_linear(cache).transpose().lazyProduct(work.Xref.col(HORIZON - 1));
  work.p.col(HORIZON - 1).noalias() -=
      knot_penalties(cache.state_penalty, cache.state_narrowing.col(HORIZON - 1))
          .cwiseProduct(work.state_slack_new.col(HORIZON - 1) - work.state_dual.col(HORIZON - 1));
  add_affine_costs(work);
#else
  const VeskScalar rho = cache.rho;
  work.r = (-rho) * (work.input_slack_new - work.input_dual) - work.R.asDiagonal() * work.Uref;
  // diag(Q) Xref scales row i of every column by Q(i), as the column-wise
  // broadcast does, but Eigen vectorises it; one pass for both terms.
  work.q.noalias() =
      -(work.Q.asDiagonal() * work.Xref) - rho * (work.state_slack_new - work.state_dual);
  // T^T xref is the row vector xref^T T written as a column. Its entries
  // come out one dot product at a time; the ADMM term is subtracted in a
  // second, vectorised pass, which rounds the same.
  work.p.col(HORIZON - 1).noalias() =
      -terminal_linear(cache).transpose().lazyProduct(work.Xref.col(HORIZON - 1));
  work.p.col(HORIZON - 1).noalias() -=
      rho * (work.state_slack_new.col(HORIZON - 1) - work.state_dual.col(HORIZON - 1));
  add_affine_costs(work);
#endif
}

int vesk_solve_mpc(VeskSolver* solver) {
  const int refused = start_solve(solver);
  if (refused != 0) return refused;
  const VeskSettings& settings = *solver->settings;
  VeskWorkspace& work = *solver->work;
  InfeasibilityWatch watch;
  start_watch(*solver, watch);
#if VESK_STAGE_CACHE
  std::int32_t rho_moves = 0;
#endif
  for (std::int32_t iteration = next_iteration(0, settings.max_iterations); iteration != 0;
       iteration = next_iteration(iteration, settings.max_iterations)) {
    work.iteration = iteration;
    // Linear costs first, so that a new reference window or cleared duals
    // reach the first primal update.
    update_linear_cost(solver);
    update_primal(solver);
    update_slack(solver);
    update_dual(solver);
    if (termination_test_due(settings, iteration) && residuals_pass(solver)) {
      work.status = STATUS_CONVERGED;
      return VESK_SOLVED;
    }
    if (watch_proves_infeasible(*solver, watch, iteration)) return end_infeasible(solver);
#if VESK_STAGE_CACHE
    adapt_rho(solver, iteration, &rho_moves);
#endif
    // The next dual residual compares consecutive iterates.
    roll_slacks_forward(work);
  }
  return end_spent(solver, watch);
}

void vesk_shift_warm_start(VeskWorkspace* work) {
  shift_one_knot(work->state_slack);
  shift_one_knot(work->state_slack_new);
  shift_one_knot(work->state_dual);
  shift_one_knot(work->input_slack);
  shift_one_knot(work->input_slack_new);
  shift_one_knot(work->input_dual);
}

// The projection of update_slack, once more: after an iteration the slack
// is clipped already and keeps every bit, but a solve that ran none leaves
// whatever slack the caller or an earlier solve left there.
void vesk_first_input(const VeskSolver* solver, VeskScalar* out) {
  const VeskSettings& settings = *solver->settings;
  const VeskWorkspace& work = *solver->work;
  InputVector command = work.input_slack_new.col(0);
  if (settings.input_bounds_enabled != 0) {
    command = work.input_max.col(0).cwiseMin(work.input_min.col(0).cwiseMax(command));
  }
  for (int a = 0; a < INPUT_DIM; ++a) out[a] = command(a);
}

VeskLayout vesk_library_layout(void) {
  return {sizeof(VeskSettings),     sizeof(VeskCache),        sizeof(VeskWorkspace),
          alignof(VeskWorkspace),   alignof(VeskCache),       alignof(VeskSettings),
          sizeof(VeskPolishFactor), alignof(VeskPolishFactor)};
}

}  // extern "C"

int start_solve(VeskSolver* solver) {
  const int fault = constant_time_fault(solver);
  if (fault == VESK_ERROR_NULL_POINTER || fault == VESK_ERROR_MISALIGNED) return -fault;
  solver->work->status = STATUS_IN_PROGRESS;
  solver->work->iteration = 0;
  solver->work->polished = 0;
  solver->work->polish_tries = solver->work->polish_solves = solver->work->polish_refusals = 0;
  solver->work->polish_hot_tries = solver->work->polish_hot_solves = 0;
  solver->work->polish_hot_refusals = 0;
  if (fault == VESK_OK) vesk_refresh_affine(solver);
  return -fault;
}

bool termination_test_due(const VeskSettings& settings, std::int32_t iteration) {
  // A divisor below 1 would trap (0) or make no sense; count it as 1.
  const std::int32_t interval = settings.check_interval < 1 ? 1 : settings.check_interval;
  return iteration % interval == 0;
}

bool residuals_pass(VeskSolver* solver) {
  const VeskSettings& settings = *solver->settings;
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  // The default maxCoeff may skip a NaN and let the test pass on garbage;
  // PropagateNaN makes any NaN coefficient the result.
#if VESK_STAGE_CACHE
  // In the units the stages were computed for: each element over its scale
  // at its knot (x~ = x n / s, n the knot's narrowing), where a scale and a
  // narrowing of 1 change no bit. So a knot boxed tighter than the rest is
  // judged against its own box; an input's primal residual too, although
  // its penalty, and so its dual residual's unit, is the element's.
  // One pass over the knots, each knot's units formed as it is read and
  // shared by both of its residuals: a table of the units, stored and read
  // back for each residual, cost a third to a half of the test (horizons
  // 10 to 50). Maxima are exact, so taking them knot by knot changes no bit.
  using MaxOrNaN = Eigen::internal::scalar_max_op<VeskScalar, VeskScalar, Eigen::PropagateNaN>;
  const StateVector state_unit = cache.state_scale.cwiseInverse();
  const InputVector input_unit = cache.input_scale.cwiseInverse();
  StateVector state_primal = StateVector::Zero();  // magnitudes: 0 is below all
  StateVector state_change = StateVector::Zero();
  for (int k = 0; k < HORIZON; ++k) {
    const StateVector units = state_unit.cwiseProduct(cache.state_narrowing.col(k));
    state_primal = state_primal.binaryExpr(
        units.cwiseProduct(work.x.col(k) - work.state_slack_new.col(k)).cwiseAbs(), MaxOrNaN());
    state_change = state_change.binaryExpr(
        units.cwiseProduct(work.state_slack.col(k) - work.state_slack_new.col(k)).cwiseAbs(),
        MaxOrNaN());
  }
  InputVector input_primal = InputVector::Zero();
  InputVector input_change = InputVector::Zero();
  for (int k = 0; k < HORIZON - 1; ++k) {
    const InputVector units = input_unit.cwiseProduct(cache.input_narrowing.col(k));
    input_primal = input_primal.binaryExpr(
        units.cwiseProduct(work.u.col(k) - work.input_slack_new.col(k)).cwiseAbs(), MaxOrNaN());
    // An input's change in the units of its penalty, the element's.
    input_change = input_change.binaryExpr(
        input_unit.cwiseProduct(work.input_slack.col(k) - work.input_slack_new.col(k)).cwiseAbs(),
        MaxOrNaN());
  }
  work.state_primal_residual = state_primal.maxCoeff<Eigen::PropagateNaN>();
  work.state_dual_residual = cache.rho * state_change.maxCoeff<Eigen::PropagateNaN>();
  work.input_primal_residual = input_primal.maxCoeff<Eigen::PropagateNaN>();
  work.input_dual_residual = cache.rho * input_change.maxCoeff<Eigen::PropagateNaN>();
#else
  work.state_primal_residual =
      (work.x - work.state_slack_new).cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
  work.state_dual_residual =
      cache.rho *
      (work.state_slack - work.state_slack_new).cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
  work.input_primal_residual =
      (work.u - work.input_slack_new).cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
  work.input_dual_residual =
      cache.rho *
      (work.input_slack - work.input_slack_new).cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
#endif
  // A comparison with NaN is false, so a NaN residual fails here.
  const bool rho_usable = cache.rho > 0.0 && std::isfinite(cache.rho);
  return rho_usable && work.state_primal_residual < settings.primal_tolerance &&
         work.input_primal_residual < settings.primal_tolerance &&
         work.state_dual_residual < settings.dual_tolerance &&
         work.input_dual_residual < settings.dual_tolerance;
}

void roll_slacks_forward(VeskWorkspace& work) {
  work.state_slack = work.state_slack_new;
  work.input_slack = work.input_slack_new;
}

// ---------------------------------------------------------------------------
// A proof of infeasibility
//
// The QP's constraints over v = (u_0..u_{N-2}, x_1..x_{N-1}) are the
// dynamics E v = e, rows x_{k+1} - A x_k - B u_k = e_k with e_0 = A x_0 + c_0
// and e_k = c_k after (c the affine term), and the hard boxes l <= v <= h. If some lambda (an
// n-vector per row) and mu (one entry per variable) satisfy
//   E' lambda + mu = 0   and   e' lambda + sigma(mu) < 0,
// sigma(mu) = sum (mu_i > 0 ? mu_i h_i : mu_i l_i), no v is feasible: for a
// feasible v, -e' lambda = mu' v <= sigma(mu). Given the state part of mu,
// E' lambda + mu = 0 fixes the rest by one backward sweep:
//   lambda_{N-2} = -mu_{x_{N-1}},  lambda_{k-1} = A' lambda_k - mu_{x_k},
//   mu_{u_k} = B' lambda_k.
// The candidate for mu_x is the growth of the state multipliers between two
// looks, which on an infeasible QP tends to such a direction. Entries that
// cannot certify (a soft or open side, bounds off) are left out (mu_i = 0);
// an input entry pushing against an open side makes sigma infinite, which
// certifies nothing. Everything is summed in double, and the test asks for
// e' lambda + sigma(mu) below -CERTIFICATE_MARGIN times the magnitude of
// every term that entered it. For a feasible v the value is at least
// (E' lambda + mu)' v, the sweep's rounding against v, at most a few
// thousand units of double's rounding of those magnitudes: a margin far
// above that keeps any feasible QP from being proved infeasible. 1e-6 was
// too much: a 16-state chain whose terms nearly cancel settles at -7e-7.

namespace {

constexpr double CERTIFICATE_MARGIN = 1e-9;

using StateColumnD = Eigen::Matrix<double, STATE_DIM, 1>;
using InputColumnD = Eigen::Matrix<double, INPUT_DIM, 1>;

// A side that can certify: one below VESK_INFINITE_BOUND in magnitude (a
// larger one is no bound at all).
bool closed(double bound) { return std::abs(bound) < VESK_INFINITE_BOUND; }

// mu_i times the bound it pushes against, and that product's magnitude.
struct Support {
  double value = 0.0, size = 0.0;
  void add(double mu, double lower, double upper) {
    if (mu == 0.0) return;
    const double term = mu > 0.0 ? mu * upper : mu * lower;
    value += term;
    size += std::abs(term);
  }
};

}  // namespace

bool proves_infeasible(const VeskSolver& solver, const StateTrajectory& growth) {
  const VeskSettings& settings = *solver.settings;
  const VeskWorkspace& work = *solver.work;
  if (settings.state_bounds_enabled == 0) return false;  // the input box alone is feasible
  constexpr int N = HORIZON;
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> A = work.Adyn.cast<double>();
  const Eigen::Matrix<double, STATE_DIM, INPUT_DIM> B = work.Bdyn.cast<double>();
  const bool inputs_bounded = settings.input_bounds_enabled != 0;
  Support sigma;
  StateColumnD lambda = StateColumnD::Zero();  // lambda_{N-1} := 0
  StateColumnD lambda_size = StateColumnD::Zero();
  Support affine;  // sum_k lambda_k' c_k, the affine term's part of e' lambda
  for (int k = N - 1; k >= 1; --k) {
    // mu_{x_k}: the hard, finite sides the growth pushes against.
    StateColumnD mu = StateColumnD::Zero();
    for (int j = 0; j < STATE_DIM; ++j) {
      const double g = double(growth(j, k));
      const double lower = double(work.state_min(j, k)), upper = double(work.state_max(j, k));
      if (!(lower <= upper)) return false;  // crossed or NaN: no such certificate
      if (work.state_bound_weight(j) != VeskScalar(0) || !std::isfinite(g)) continue;
      if ((g > 0.0 && closed(upper)) || (g < 0.0 && closed(lower))) mu(j) = g;
    }
    for (int j = 0; j < STATE_DIM; ++j)
      sigma.add(mu(j), double(work.state_min(j, k)), double(work.state_max(j, k)));
    // lambda_{k-1} = A' lambda_k - mu_{x_k}
    StateColumnD previous = A.transpose().lazyProduct(lambda) - mu;
    lambda_size = A.transpose().cwiseAbs().lazyProduct(lambda_size) + mu.cwiseAbs();
    lambda = previous;
    if (work.affine_active != 0) {
      const StateColumnD c = work.affine_term.col(k - 1).cast<double>();
      affine.value += lambda.dot(c);
      affine.size += lambda_size.dot(c.cwiseAbs());
    }
    // mu_{u_{k-1}} = B' lambda_{k-1}
    const InputColumnD mu_u = B.transpose().lazyProduct(lambda);
    const InputColumnD mu_u_size = B.transpose().cwiseAbs().lazyProduct(lambda_size);
    for (int i = 0; i < INPUT_DIM; ++i) {
      const double lower = inputs_bounded ? double(work.input_min(i, k - 1)) : -INFINITY;
      const double upper = inputs_bounded ? double(work.input_max(i, k - 1)) : INFINITY;
      if (!(lower <= upper)) return false;
      const double side = mu_u(i) > 0.0 ? upper : lower;
      if (mu_u(i) == 0.0 || !closed(side)) {
        if (mu_u(i) != 0.0) return false;  // pushes against an open side
        continue;
      }
      sigma.add(mu_u(i), lower, upper);
      // What the rounding of mu_u may move sigma by.
      sigma.size += mu_u_size(i) * std::abs(side);
    }
  }
  // e' lambda = lambda_0' A x_0 + sum_k lambda_k' c_k
  const StateColumnD x0 = work.x.col(0).cast<double>();
  const StateColumnD Ax0 = A.lazyProduct(x0);
  const double e_lambda = lambda.dot(Ax0) + affine.value;
  const double e_size = lambda_size.dot(A.cwiseAbs().lazyProduct(x0.cwiseAbs())) + affine.size;
  const double value = e_lambda + sigma.value;
  const double size = e_size + sigma.size;
  return std::isfinite(value) && std::isfinite(size) && size > 0.0 &&
         value < -CERTIFICATE_MARGIN * size;
}

namespace {

// The multipliers penalty .* dual, which an adaptive rho keeps (a state's
// at its knot's penalty with the per-stage cache; an input's is the
// element's at every interval).
StateTrajectory state_multipliers(const VeskSolver& solver) {
#if VESK_STAGE_CACHE
  const VeskCache& cache = *solver.cache;
  return (knot_penalties(cache.state_penalty, cache.state_narrowing).array() *
          solver.work->state_dual.array())
      .matrix();
#else
  return state_penalty(*solver.cache).asDiagonal() * solver.work->state_dual;
#endif
}

InputTrajectory input_multipliers(const VeskSolver& solver) {
#if VESK_STAGE_CACHE
  return solver.cache->input_penalty.asDiagonal() * solver.work->input_dual;
#else
  return solver.cache->rho * solver.work->input_dual;
#endif
}

// A repair of the candidate. Until ADMM has settled, the state growth alone
// rarely makes a certificate: the inputs it implies through mu_u = B' lambda
// are not yet the inputs' own growth, and they push against the wrong sides.
// So mu_x is fitted to both, in weighted least squares,
//   min  sum W_x (mu_x - g_x)^2 + sum W_u (G mu_x - g_u)^2,
// G mu_x being the sweep's mu_u, over the entries that can certify (hard,
// with a finite side); W is the square of the box's half-width (1 for an
// open one), so that each term is on the scale of its share of sigma. A few
// steps of conjugate gradients from mu_x = g_x, preconditioned by W_x, are
// enough: any mu_x at all is a candidate, checked as exactly as the first.
constexpr int REPAIR_STEPS = 4;

struct Fit {
  StateTrajectory weight_x;  // W_x, zero where an entry cannot certify
  InputTrajectory weight_u;  // W_u
};

// 1 for an open side, or one so far away that its square would overflow.
VeskScalar half_width_squared(VeskScalar lower, VeskScalar upper) {
  const double half = 0.5 * (double(upper) - double(lower));
  return half > 0.0 && half < 1e15 ? VeskScalar(half * half) : VeskScalar(1);
}

void fit_weights(const VeskSolver& solver, Fit& fit) {
  const VeskWorkspace& work = *solver.work;
  fit.weight_x.col(0).setZero();  // knot 0 is given
  for (int k = 1; k < HORIZON; ++k)
    for (int j = 0; j < STATE_DIM; ++j) {
      const VeskScalar lower = work.state_min(j, k), upper = work.state_max(j, k);
      const bool certifies = work.state_bound_weight(j) == VeskScalar(0) &&
                             (closed(double(lower)) || closed(double(upper)));
      fit.weight_x(j, k) = certifies ? half_width_squared(lower, upper) : VeskScalar(0);
    }
  for (int k = 0; k < HORIZON - 1; ++k)
    for (int i = 0; i < INPUT_DIM; ++i)
      fit.weight_u(i, k) = half_width_squared(work.input_min(i, k), work.input_max(i, k));
}

// out = G mu: lambda_{N-1} = 0, lambda_{k-1} = A' lambda_k - mu_k, out_{k-1} = B' lambda_{k-1}.
void implied_inputs(const VeskWorkspace& work, const StateTrajectory& mu, InputTrajectory& out) {
  StateVector lambda = StateVector::Zero();
  for (int k = HORIZON - 1; k >= 1; --k) {
    const StateVector previous = work.Adyn.transpose() * lambda - mu.col(k);
    lambda = previous;
    out.col(k - 1).noalias() = work.Bdyn.transpose() * lambda;
  }
}

// out = G' w, a rollout: s_1 = B w_0, s_{k+1} = A s_k + B w_k, out_k = -s_k.
void implied_inputs_adjoint(const VeskWorkspace& work, const InputTrajectory& w,
                            StateTrajectory& out) {
  StateVector s = StateVector::Zero();
  out.col(0).setZero();
  for (int k = 1; k < HORIZON; ++k) {
    const StateVector next = work.Adyn * s + work.Bdyn * w.col(k - 1);
    s = next;
    out.col(k) = -s;
  }
}

// out = mask (W_x v + G' W_u G v); `inputs` is scratch.
void normal_product(const VeskWorkspace& work, const Fit& fit, const StateTrajectory& v,
                    InputTrajectory& inputs, StateTrajectory& out) {
  implied_inputs(work, v, inputs);
  inputs = fit.weight_u.cwiseProduct(inputs);
  implied_inputs_adjoint(work, inputs, out);
  out = (fit.weight_x.array() != VeskScalar(0))
            .select(fit.weight_x.cwiseProduct(v) + out, VeskScalar(0));
}

bool repaired_proves_infeasible(const VeskSolver& solver, const StateTrajectory& growth_x,
                                const InputTrajectory& growth_u) {
  const VeskWorkspace& work = *solver.work;
  Fit fit;
  fit_weights(solver, fit);
  const Eigen::Array<bool, STATE_DIM, HORIZON> on = fit.weight_x.array() != VeskScalar(0);
  StateTrajectory mu = on.select(growth_x, 0);
  // r = mask G' W_u (g_u - G mu); the W_x term vanishes at mu = g_x.
  InputTrajectory inputs;
  implied_inputs(work, mu, inputs);
  inputs = fit.weight_u.cwiseProduct(growth_u - inputs);
  StateTrajectory r, p, scratch;
  implied_inputs_adjoint(work, inputs, r);
  r = on.select(r, 0);
  VeskScalar rz_last = 0;
  for (int step = 0; step < REPAIR_STEPS; ++step) {
    scratch = on.select(r.cwiseQuotient(fit.weight_x), 0);  // z = W_x^-1 r
    const VeskScalar rz = r.cwiseProduct(scratch).sum();
    if (!(rz > 0) || !std::isfinite(rz)) break;
    if (step == 0) {
      p = scratch;
    } else {
      p = scratch + (rz / rz_last) * p;
    }
    rz_last = rz;
    normal_product(work, fit, p, inputs, scratch);  // scratch = H p
    const VeskScalar curvature = p.cwiseProduct(scratch).sum();
    if (!(curvature > 0) || !std::isfinite(curvature)) break;
    const VeskScalar alpha = rz / curvature;
    mu += alpha * p;
    r -= alpha * scratch;
  }
  return proves_infeasible(solver, mu);
}

double norm_of(const StateTrajectory& x, const InputTrajectory& u) {
  return std::sqrt(double(x.squaredNorm()) + double(u.squaredNorm()));
}

}  // namespace

void start_watch(const VeskSolver& solver, InfeasibilityWatch& watch) {
  watch.last = state_multipliers(solver);
  watch.last_input = input_multipliers(solver);
  watch.last_iteration = 0;
  watch.last_norm = norm_of(watch.last, watch.last_input);
  watch.last_growth = 0.0;
  watch.steady_looks = 0;
}

bool watch_proves_infeasible(const VeskSolver& solver, InfeasibilityWatch& watch,
                             std::int32_t iteration) {
  const bool last = iteration >= solver.settings->max_iterations;
  if (iteration - watch.last_iteration < CERTIFICATE_INTERVAL && !last) return false;
  // The growth since the last look, and the multipliers now in `last`.
  const StateTrajectory growth = state_multipliers(solver) - watch.last;
  const InputTrajectory growth_input = input_multipliers(solver) - watch.last_input;
  watch.last += growth;
  watch.last_input += growth_input;
  // On an infeasible QP the multipliers run off in a straight line: each
  // window's growth keeps up with the one before, and their size grows by
  // about as much.
  const std::int32_t window = iteration - watch.last_iteration;
  const double rate = norm_of(growth, growth_input) / window;
  const double norm = norm_of(watch.last, watch.last_input);
  const bool steady = watch.last_growth > 0.0 && window >= CERTIFICATE_INTERVAL &&
                      rate >= 0.9 * watch.last_growth &&
                      norm - watch.last_norm >= 0.5 * rate * window;
  watch.steady_looks = steady ? watch.steady_looks + 1 : 0;
  watch.last_growth = rate;
  watch.last_norm = norm;
  watch.last_iteration = iteration;
  if (proves_infeasible(solver, growth)) return true;
  // The fit costs about ten sweeps: only for multipliers that diverge.
  return watch.steady_looks > 0 && solver.settings->input_bounds_enabled != 0 &&
         repaired_proves_infeasible(solver, growth, growth_input);
}

namespace {

// What neither an infeasible QP's multipliers nor its state plan are: a warm
// start. An adaptive rho has run to its clamp; it goes back to the setup's.
void drop_warm_start(VeskSolver* solver) {
  VeskWorkspace& work = *solver->work;
  work.state_dual.setZero();
  work.input_dual.setZero();
  // The state slacks hold the violated plan pressed into the boxes, a poor
  // start for the next QP; the input slacks hold the command, inside its box.
  work.state_slack.setZero();
  work.state_slack_new.setZero();
#if VESK_STAGE_CACHE
  const VeskCache& cache = *solver->cache;
  const double setup = cache.setup_rho;
  if (setup > 0.0 && std::isfinite(setup) && setup != double(cache.rho))
    stage_cache_for_rho(solver, setup);  // a failure leaves rho as it was
#endif
}

}  // namespace

int end_infeasible(VeskSolver* solver) {
  solver->work->status = STATUS_INFEASIBLE;
  drop_warm_start(solver);
  return VESK_INFEASIBLE;
}

// A spent budget with the multipliers growing as they do on an infeasible QP,
// in a straight line for DIVERGING_LOOKS looks in a row: no proof, but no
// warm start either. A short budget (a real-time loop's) never gets there.
int end_spent(VeskSolver* solver, const InfeasibilityWatch& watch) {
  constexpr int DIVERGING_LOOKS = 5;
  if (watch.steady_looks >= DIVERGING_LOOKS) drop_warm_start(solver);
  return VESK_MAX_ITERATIONS;
}

#if VESK_STAGE_CACHE
namespace {

// Largest magnitude of the entries of m, each over its scale at its knot
// (units: 1 / scale times the narrowing, per entry).
template <typename Units, typename Block>
double scaled_max(const Units& units, const Block& m) {
  return double((units.array() * m.array()).abs().template maxCoeff<Eigen::PropagateNaN>());
}

}  // namespace

// The adaptive penalty, in scaled units (x~ = x n / s for states, n the
// knot's narrowing, u~ = u / s for inputs; slacks z and duals y alike),
// knot 0's state left out (it is given):
//   primal = max |x~ - z~| / max(|x~|, |z~|)     relative primal residual
//   dual   = max |z~ - z~prev| / max |y~|        relative dual residual:
//            rho (z~ - z~prev) against the multipliers rho y~
//   rho'   = clamp(rho sqrt(primal / dual), 1e-6, 1e6)
// Only a move beyond a factor 1.5 rewrites the stages (a recursion costs
// about ten iterations; measured against 1.2, 2.5 and 5 on bench/units.sh,
// 5 and 2.5 left the servo's riding steps short of rho, 1.2 gave about the
// same iterations for more time in recursions); the multipliers rho y~ stay, so
// y *= rho / rho'.
// A residual or size of zero (nothing to balance) leaves rho alone, and so
// does a recursion that fails for the new rho.
// Every RHO_MOVES_PER_DOUBLING moves of one solve (*moves counts them) the
// factor doubles, so that within the clamp a solve makes finitely many moves
// and ends as ADMM at a fixed rho, which converges. Without it rho could
// cycle for good (seen between 12 and 81 on a model in units, the residuals
// repeating exactly).
bool adapt_rho(VeskSolver* solver, std::int32_t iteration, std::int32_t* moves) {
  constexpr std::int32_t RHO_MOVES_PER_DOUBLING = 16;
  constexpr double RHO_MIN = 1e-6;
  constexpr double RHO_MAX = 1e6;
  const VeskSettings& settings = *solver->settings;
  const std::int32_t interval = settings.adaptive_rho_interval;
  // Most iterations stop here, before the factor's ldexp (a library call).
  if (interval <= 0 || iteration % interval != 0) return false;
  const double FACTOR =
      std::ldexp(1.5, int(std::min<std::int32_t>(*moves / RHO_MOVES_PER_DOUBLING, 64)));
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  constexpr int CHOSEN = HORIZON - 1;  // knots 1..N-1
  const StateVector state_unit = cache.state_scale.cwiseInverse();
  const InputVector input_unit = cache.input_scale.cwiseInverse();
  const Eigen::Matrix<VeskScalar, STATE_DIM, CHOSEN> sx =
      state_unit.asDiagonal() * cache.state_narrowing.rightCols<CHOSEN>();
  // Inputs in the units of their penalty, the element's.
  const InputTrajectory su = input_unit.replicate<1, HORIZON - 1>();
  const auto x = work.x.rightCols<CHOSEN>();
  const auto z = work.state_slack_new.rightCols<CHOSEN>();
  const auto z_prev = work.state_slack.rightCols<CHOSEN>();
  const auto y = work.state_dual.rightCols<CHOSEN>();
  const double primal =
      std::fmax(scaled_max(sx, x - z), scaled_max(su, work.u - work.input_slack_new));
  const double size =
      std::fmax(std::fmax(scaled_max(sx, x), scaled_max(sx, z)),
                std::fmax(scaled_max(su, work.u), scaled_max(su, work.input_slack_new)));
  const double dual = std::fmax(scaled_max(sx, z - z_prev),
                                scaled_max(su, work.input_slack_new - work.input_slack));
  const double multipliers = std::fmax(scaled_max(sx, y), scaled_max(su, work.input_dual));
  if (!(primal > 0.0 && size > 0.0 && dual > 0.0 && multipliers > 0.0)) return false;
  const double rho = cache.rho;
  const double wanted = std::fmin(
      RHO_MAX, std::fmax(RHO_MIN, rho * std::sqrt((primal / size) / (dual / multipliers))));
  if (!std::isfinite(wanted) || (wanted <= FACTOR * rho && wanted * FACTOR >= rho)) return false;
  if (stage_cache_for_rho(solver, wanted) != VESK_OK) return false;
  const VeskScalar ratio = static_cast<VeskScalar>(rho / double(cache.rho));
  work.state_dual *= ratio;
  work.input_dual *= ratio;
  ++*moves;
  return true;
}
#endif
