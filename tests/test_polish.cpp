// The polish on random problems: every polish it accepts, on the sets the
// iteration finds and on sets planted where held inputs fix held states,
// checked independently for the dynamics and the KKT conditions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "polish_check.h"
#include "test_support.h"

namespace {

// A random model and weights, boxes tight enough and a reference far enough
// outside them that many inputs and some states bind (at 12/4/10 about 20
// inputs and 12 states where the polished solve stops), an input reference
// inside the box, and with the per-stage cache the terminal weight QN = Q
// for every other problem; false when the cache is refused.
bool random_problem(TestRecords& t, std::mt19937& rng) {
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
    const double box = 0.5 + 1.5 * positive(rng);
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

// Which bound a value lies nearer to.
VeskScalar nearer(VeskScalar value, VeskScalar lower, VeskScalar upper) {
  return value - lower < upper - value ? lower : upper;
}

// Holds `more_inputs` more of knot 0's inputs, then one or two more states of
// knot 1 than knot 0 has free inputs: the held inputs then fix x_1 but for
// a subspace too small for the held states, and the small system is
// singular. Each held input goes to the bound nearer its new slack. With
// gap < 0 so does each held state; otherwise its bound moves to gap beyond
// where the new slacks' inputs put it, so that the system is nearly
// consistent.
void hold_states_fixed_by_inputs(TestRecords& t, std::mt19937& rng, int more_inputs, double gap) {
  VeskWorkspace& w = t.work;
  int inputs[INPUT_DIM], elements[STATE_DIM];
  for (int i = 0; i < INPUT_DIM; ++i) inputs[i] = i;
  for (int j = 0; j < STATE_DIM; ++j) elements[j] = j;
  std::shuffle(inputs, inputs + INPUT_DIM, rng);
  std::shuffle(elements, elements + STATE_DIM, rng);
  int free_inputs = 0;
  for (int i : inputs) {
    VeskScalar& slack = w.input_slack_new(i, 0);
    if (slack == w.input_min(i, 0) || slack == w.input_max(i, 0)) continue;
    if (more_inputs > 0) {
      slack = nearer(slack, w.input_min(i, 0), w.input_max(i, 0));
      --more_inputs;
    } else {
      ++free_inputs;
    }
  }
  const StateVector x1 = w.Adyn * w.x.col(0) + w.Bdyn * w.input_slack_new.col(0);
  const int states = std::min(free_inputs + 1 + int(rng() % 2), STATE_DIM);
  for (int n = 0; n < states; ++n) {
    const int j = elements[n];
    if (gap < 0) {
      w.state_slack_new(j, 1) =
          nearer(w.state_slack_new(j, 1), w.state_min(j, 1), w.state_max(j, 1));
    } else if (x1(j) >= 0.5 * (w.state_min(j, 1) + w.state_max(j, 1))) {
      w.state_max(j, 1) = VeskScalar(x1(j) + gap);
      w.state_slack_new(j, 1) = w.state_max(j, 1);
    } else {
      w.state_min(j, 1) = VeskScalar(x1(j) - gap);
      w.state_slack_new(j, 1) = w.state_min(j, 1);
    }
  }
}

// Counts, and checks every accepted polish independently.
struct Probe {
  int problems = 0, tried = 0, accepted = 0, failed = 0;
  double worst_dynamics = 0.0, worst_stationarity = 0.0;
  void check(const TestRecords& t, const char* what) {
    ++accepted;
    const PolishCheck c = check_polished_point(t.solver);
    worst_dynamics = std::max(worst_dynamics, c.worst_dynamics);
    worst_stationarity = std::max(worst_stationarity, c.worst_stationarity);
    if (c.failure != nullptr) {
      ++failed;
      ADD_FAILURE() << what << ": " << c.failure << " at knot " << c.k << ", element " << c.element
                    << " (inputs, then states); relative errors: dynamics " << c.worst_dynamics
                    << ", stationarity " << c.worst_stationarity;
    }
  }
};

}  // namespace

// Per problem: the polished solve, the set of a short plain solve, and 20
// sets planted on the polished solve's point. 100 problems (about 25 s under
// the sanitizers), or VESK_POLISH_PROBE_PROBLEMS of them, from one seed.
TEST(Polish, every_accepted_polish_on_random_problems_is_a_kkt_point) {
  const char* count = std::getenv("VESK_POLISH_PROBE_PROBLEMS");
  const int problems = count != nullptr ? std::atoi(count) : 100;
  std::mt19937 rng(19);
  Probe probe;
  for (int n = 0; n < problems; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    ++probe.problems;
    SCOPED_TRACE("problem " + std::to_string(n));

    TestRecords solved(t);
    ++probe.tried;
    if (vesk_solve_mpc_polished(&solved.solver, &solved.factor) == 0 && solved.work.polished == 1) {
      probe.check(solved, "the polished solve");
    }

    TestRecords plain(t);
    plain.settings.max_iterations = 50 + int(rng() % 400);
    vesk_solve_mpc(&plain.solver);
    ++probe.tried;
    if (vesk_polish(&plain.solver, &plain.factor) == 0) probe.check(plain, "a short plain solve's set");

    const double gaps[] = {-1.0, 0.0, 1e-9, 1e-3, 0.1, 0.3};
    for (int variant = 0; variant < 20; ++variant) {
      TestRecords planted(solved);
      const int more_inputs = int(rng() % 4);
      hold_states_fixed_by_inputs(planted, rng, more_inputs, gaps[rng() % 6]);
      ++probe.tried;
      if (vesk_polish(&planted.solver, &planted.factor) == 0) probe.check(planted, "a planted set");
    }
  }
  std::printf(
      "%d problems, %d polishes tried, %d accepted, %d of them failing the check; worst "
      "relative errors of the accepted: dynamics %.1e, stationarity %.1e\n",
      probe.problems, probe.tried, probe.accepted, probe.failed, probe.worst_dynamics,
      probe.worst_stationarity);
  EXPECT_GT(probe.accepted, probe.problems / 2);
}
