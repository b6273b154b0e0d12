#include "baseline_admm.h"

void baseline_backward_pass_grad(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  for (int k = HORIZON - 2; k >= 0; --k) {
    InputVector s = work.Bdyn.transpose() * work.p.col(k + 1) + work.r.col(k);
    work.d.col(k) = cache.Quu_inv * s;
    work.p.col(k) =
        work.q.col(k) + cache.AmBKt * work.p.col(k + 1) - cache.Kinf.transpose() * work.r.col(k);
  }
}

void baseline_forward_pass(VeskSolver* solver) {
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& work = *solver->work;
  for (int i = 0; i < HORIZON - 1; ++i) {
    work.u.col(i) = -(cache.Kinf * work.x.col(i)) - work.d.col(i);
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
    work.input_slack_new = work.input_max.cwiseMin(work.input_min.cwiseMax(work.input_slack_new));
  }
  if (settings.state_bounds_enabled != 0) {
    work.state_slack_new = work.state_max.cwiseMin(work.state_min.cwiseMax(work.state_slack_new));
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
  work.q = -(work.Xref.array().colwise() * work.Q.array());
  work.q -= cache.rho * (work.state_slack_new - work.state_dual);
  work.p.col(HORIZON - 1) = -(work.Xref.col(HORIZON - 1).transpose() * cache.Pinf).transpose();
  work.p.col(HORIZON - 1) -=
      cache.rho * (work.state_slack_new.col(HORIZON - 1) - work.state_dual.col(HORIZON - 1));
}
