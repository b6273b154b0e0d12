/*
 * Splits an ADMM iteration for a linear tracking problem into phases that pass data through the
 * solver's workspace. The linear cost turns slacks, duals and references into r, q and the last
 * column of p; the backward sweep turns those into d and p, and the forward rollout turns d into u
 * and x. The slack update then clamps u and x plus their duals, and the dual update adds what
 * remains of the gap.
 */
#include "baseline_admm.h"

namespace {

// Stage k's matrices, as the solver picks them.
#if VESK_STAGE_CACHE
const VeskStage& stage(const VeskCache& cache, int k) { return cache.stage[k]; }
const Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM>& terminal_linear(const VeskCache& cache) {
  return cache.terminal_linear;
}
#else
// Has the member names the sweeps read from a per-stage entry, so their code compiles in both
// builds. It holds references, so the cache must outlive it.
struct Stationary {
  const Eigen::Matrix<VeskScalar, INPUT_DIM, STATE_DIM>& K;
  const Eigen::Matrix<VeskScalar, INPUT_DIM, INPUT_DIM>& Quu_inv;
  const Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM>& AmBKt;
};
Stationary stage(const VeskCache& cache, int) { return {cache.Kinf, cache.Quu_inv, cache.AmBKt}; }
const Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM>& terminal_linear(const VeskCache& cache) {
  return cache.Pinf;
}
#endif

}  // namespace

void baseline_backward_pass_grad(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  // Runs backwards because column k needs p at k + 1; the last column of p must be set beforehand.
  for (int k = HORIZON - 2; k >= 0; --k) {
    InputVector s = work.Bdyn.transpose() * work.p.col(k + 1) + work.r.col(k);
    work.d.col(k) = stage(cache, k).Quu_inv * s;
    work.p.col(k) = work.q.col(k) + stage(cache, k).AmBKt * work.p.col(k + 1) -
                    stage(cache, k).K.transpose() * work.r.col(k);
  }
}

void baseline_forward_pass(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  for (int i = 0; i < HORIZON - 1; ++i) {
    work.u.col(i) = -(stage(cache, i).K * work.x.col(i)) - work.d.col(i);
    work.x.col(i + 1) = work.Adyn * work.x.col(i) + work.Bdyn * work.u.col(i);
  }
}

void baseline_update_primal(VeskSolver* solver) {
  baseline_backward_pass_grad(solver);
  baseline_forward_pass(solver);
}

void baseline_update_slack(VeskSolver* solver) {
  const VeskSettings& settings = *solver->settings;
  VeskWorkspace& work = *solver->work;
  work.input_slack_new = work.u + work.input_dual;
  work.state_slack_new = work.x + work.state_dual;
  if (settings.input_bounds_enabled != 0) {
    // The upper bound is applied last: with bounds -1 and 1, a value of 3 becomes 1.
    work.input_slack_new = work.input_max.cwiseMin(work.input_min.cwiseMax(work.input_slack_new));
  }
  if (settings.state_bounds_enabled != 0) {
    // The clamp covers every column, so the first, which belongs to the given initial state, is
    // put back unclamped.
    const StateVector given = work.state_slack_new.col(0);
    work.state_slack_new = work.state_max.cwiseMin(work.state_min.cwiseMax(work.state_slack_new));
    work.state_slack_new.col(0) = given;
  }
}

void baseline_update_dual(VeskSolver* solver) {
  VeskWorkspace& work = *solver->work;
  work.input_dual = work.input_dual + work.u - work.input_slack_new;
  work.state_dual = work.state_dual + work.x - work.state_slack_new;
}

void baseline_update_linear_cost(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  work.r = -cache.rho * (work.input_slack_new - work.input_dual);
  work.r -= (work.Uref.array().colwise() * work.R.array()).matrix();
  work.q = -(work.Xref.array().colwise() * work.Q.array());
  work.q -= cache.rho * (work.state_slack_new - work.state_dual);
  work.p.col(HORIZON - 1) =
      -(work.Xref.col(HORIZON - 1).transpose() * terminal_linear(cache)).transpose();
  work.p.col(HORIZON - 1) -=
      cache.rho * (work.state_slack_new.col(HORIZON - 1) - work.state_dual.col(HORIZON - 1));
}
