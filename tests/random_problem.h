#ifndef VESK_RANDOM_PROBLEM_H
#define VESK_RANDOM_PROBLEM_H

// Random QPs of the build's shape for the tests that probe the polish and
// the infeasible steps.

#include <cmath>
#include <random>

#include "test_support.h"

// A random model and weights, boxes tight enough and a reference far enough
// outside them that many inputs and some states bind (at 12/4/10 about 20
// inputs and 12 states where the polished solve stops), an input reference
// inside the box, and with the per-stage cache the terminal weight QN = Q
// for every other problem; false when the cache is refused.
inline bool random_problem(TestRecords& t, std::mt19937& rng, double state_box_scale = 1.0) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> positive(0.0, 1.0);
  VeskWorkspace& w = t.work;
  for (int j = 0; j < STATE_DIM; ++j)
    for (int l = 0; l < STATE_DIM; ++l)
      w.Adyn(j, l) = (j == l ? 0.98 : 0.0) + 0.15 * unit(rng) / std::sqrt(double(STATE_DIM));
  for (int j = 0; j < STATE_DIM; ++j)
    for (int i = 0; i < INPUT_DIM; ++i) w.Bdyn(j, i) = 0.5 * unit(rng);
  for (int j = 0; j < STATE_DIM; ++j) w.Q(j) = 0.1 + 5.0 * positive(rng);
  for (int i = 0; i < INPUT_DIM; ++i) w.R(i) = 0.01 + positive(rng);
  const double input_box = 0.1 + 0.5 * positive(rng);
  w.input_min.setConstant(-input_box);
  w.input_max.setConstant(input_box);
  for (int j = 0; j < STATE_DIM; ++j) {
    const double box = state_box_scale * (0.5 + 1.5 * positive(rng));
    w.state_min.row(j).setConstant(-box);
    w.state_max.row(j).setConstant(box);
  }
  for (int j = 0; j < STATE_DIM; ++j) {
    w.x(j, 0) = 0.7 * w.state_max(j, 0) * unit(rng);
    for (int k = 0; k < HORIZON; ++k) w.Xref(j, k) = 1.5 * w.state_max(j, k) * unit(rng);
  }
  for (int k = 0; k < HORIZON - 1; ++k)
    for (int i = 0; i < INPUT_DIM; ++i) w.Uref(i, k) = 0.5 * input_box * unit(rng);
  const StateVector x0 = w.x.col(0);
  for (auto* m : {&w.x, &w.q, &w.p, &w.state_slack, &w.state_slack_new, &w.state_dual})
    m->setZero();
  for (auto* m : {&w.u, &w.r, &w.d, &w.input_slack, &w.input_slack_new, &w.input_dual})
    m->setZero();
  w.x.col(0) = x0;
  t.settings = {};
  t.settings.primal_tolerance = t.settings.dual_tolerance = VeskScalar(1e-7);
  t.settings.max_iterations = 3000;
  t.settings.check_interval = 1;
  t.settings.state_bounds_enabled = t.settings.input_bounds_enabled = 1;
  if (vesk_compute_cache(&t.solver, 0.5 + 9.5 * positive(rng)) != VESK_OK) return false;
#if VESK_STAGE_CACHE
  if (positive(rng) < 0.5) {
    double QN[STATE_DIM * STATE_DIM] = {};
    for (int j = 0; j < STATE_DIM; ++j) QN[j * STATE_DIM + j] = double(w.Q(j));
    if (vesk_compute_stage_cache(&t.solver, QN) != VESK_OK) return false;
  }
#endif
  return polish_factor(t) == VESK_OK;
}

#endif  // VESK_RANDOM_PROBLEM_H
