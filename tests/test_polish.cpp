// The polish on random problems: every polish it accepts, on the sets the
// iteration finds and on sets planted where held inputs fix held states,
// checked independently for the dynamics and the KKT conditions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "admm_internal.h"
#include "polish_check.h"
#include "random_problem.h"
#include "test_support.h"

namespace {

// Which side of its box a value lies nearer to: -1 lower, +1 upper.
int nearer(double value, double lower, double upper) {
  return value - lower < upper - value ? -1 : 1;
}

// A dual that puts an element in the polish's first set at `side`:
// rho*dual + 10 rho (value - bound) is then rho times the side.
VeskScalar dual_holding(double value, double bound, int side) {
  return VeskScalar(side - 10.0 * (value - bound));
}

// Holds `more_inputs` more of knot 0's inputs in the first set, then one or
// two more states of knot 1 than knot 0 has free inputs: the held inputs
// then fix x_1 but for a subspace too small for the held states, and the
// held bounds' system is singular. Each held input goes to the bound nearer
// its value. With gap < 0 so does each held state; otherwise its bound moves
// to gap beyond where the inputs put it, so that the system is nearly
// consistent.
void hold_states_fixed_by_inputs(TestRecords& t, std::mt19937& rng, int more_inputs, double gap) {
  VeskWorkspace& w = t.work;
  int inputs[INPUT_DIM], elements[STATE_DIM];
  for (int i = 0; i < INPUT_DIM; ++i) inputs[i] = i;
  for (int j = 0; j < STATE_DIM; ++j) elements[j] = j;
  std::shuffle(inputs, inputs + INPUT_DIM, rng);
  std::shuffle(elements, elements + STATE_DIM, rng);
  int free_inputs = 0;
  InputVector u0 = w.u.col(0);
  for (int i : inputs) {
    const double lower = w.input_min(i, 0), upper = w.input_max(i, 0);
    if (w.input_dual(i, 0) != 0) continue;  // held already
    if (more_inputs > 0) {
      const int side = nearer(u0(i), lower, upper);
      w.input_dual(i, 0) = dual_holding(u0(i), side > 0 ? upper : lower, side);
      u0(i) = VeskScalar(side > 0 ? upper : lower);
      --more_inputs;
    } else {
      ++free_inputs;
    }
  }
  const StateVector x1 = w.Adyn * w.x.col(0) + w.Bdyn * u0;
  const int states = std::min(free_inputs + 1 + int(rng() % 2), STATE_DIM);
  for (int n = 0; n < states; ++n) {
    const int j = elements[n];
    const double value = w.x(j, 1);
    int side;
    if (gap < 0) {
      side = nearer(value, w.state_min(j, 1), w.state_max(j, 1));
    } else if (x1(j) >= 0.5 * (w.state_min(j, 1) + w.state_max(j, 1))) {
      side = 1;
      w.state_max(j, 1) = VeskScalar(x1(j) + gap);
    } else {
      side = -1;
      w.state_min(j, 1) = VeskScalar(x1(j) - gap);
    }
    w.state_dual(j, 1) =
        dual_holding(value, side > 0 ? w.state_max(j, 1) : w.state_min(j, 1), side);
  }
}

// Counts, and checks every accepted polish independently.
struct Probe {
  int problems = 0, tried = 0, accepted = 0, failed = 0;
  PolishTrace total = {};  // summed over the tries of vesk_polish alone
  int most_solves_accepted = 0, accepted_after_cycle = 0, accepted_after_single = 0;
  void add(const PolishTrace& trace) {
    accepted_after_cycle += trace.accepted && trace.cycles > 0 ? 1 : 0;
    accepted_after_single += trace.accepted && trace.single_changes > 0 ? 1 : 0;
    total.solves += trace.solves;
    total.cycles += trace.cycles;
    total.stalls += trace.stalls;
    total.failed += trace.failed;
    total.single_changes += trace.single_changes;
    if (trace.accepted) most_solves_accepted = std::max(most_solves_accepted, trace.solves);
  }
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

// The bounds the new slacks sit on, knot 0's state left out.
int bounds_on(const VeskWorkspace& w) {
  int on = 0;
  for (int k = 0; k < HORIZON - 1; ++k)
    for (int i = 0; i < INPUT_DIM; ++i)
      on += w.input_slack_new(i, k) == w.input_min(i, k) ||
            w.input_slack_new(i, k) == w.input_max(i, k);
  for (int k = 1; k < HORIZON; ++k)
    for (int j = 0; j < STATE_DIM; ++j)
      on += w.state_slack_new(j, k) == w.state_min(j, k) ||
            w.state_slack_new(j, k) == w.state_max(j, k);
  return on;
}

}  // namespace

// Per problem: the polished solve, the set of a short plain solve, and 20
// sets planted on the polished solve's point. 100 problems (about 25 s under
// the sanitizers), or VESK_POLISH_PROBE_PROBLEMS of them, from one seed.
TEST(Polish, every_accepted_polish_on_random_problems_is_a_kkt_point) {
  const char* count = std::getenv("VESK_POLISH_PROBE_PROBLEMS");
  const int problems = count != nullptr ? std::atoi(count) : 100;
  std::mt19937 rng(19);
  Probe probe;
  int polished_solves = 0, plain_sets = 0;  // accepted, of the first two kinds
  int unsolved = 0;                         // polished solves that spent their budget
  int beyond_cap = 0;                       // converged on more bounds than the polish holds
  for (int n = 0; n < problems; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    ++probe.problems;
    SCOPED_TRACE("problem " + std::to_string(n));

    TestRecords solved(t);
    ++probe.tried;
    if (vesk_solve_mpc_polished(&solved.solver, &solved.factor) == 0 && solved.work.polished == 1) {
      probe.check(solved, "the polished solve");
      ++polished_solves;
    } else if (solved.work.status != STATUS_CONVERGED) {
      ++unsolved;  // no point within the budget either: most likely no feasible one
    } else if (bounds_on(solved.work) > POLISH_MAX_HELD) {
      ++beyond_cap;  // converged, on more bounds than a polish may hold
    }

    TestRecords plain(t);
    plain.settings.max_iterations = 50 + int(rng() % 400);
    vesk_solve_mpc(&plain.solver);
    ++probe.tried;
    PolishTrace trace;
    if (polish_with_trace(&plain.solver, &plain.factor, &trace) == 0) {
      probe.check(plain, "a short plain solve's set");
      ++plain_sets;
    }
    probe.add(trace);

    const double gaps[] = {-1.0, 0.0, 1e-9, 1e-3, 0.1, 0.3};
    for (int variant = 0; variant < 20; ++variant) {
      TestRecords planted(solved);
      const int more_inputs = int(rng() % 4);
      hold_states_fixed_by_inputs(planted, rng, more_inputs, gaps[rng() % 6]);
      ++probe.tried;
      unsigned char before[sizeof(VeskWorkspace)];
      std::memcpy(before, &planted.work, sizeof before);
      if (polish_with_trace(&planted.solver, &planted.factor, &trace) == 0) {
        probe.check(planted, "a planted set");
      } else {
        EXPECT_EQ(std::memcmp(before, &planted.work, sizeof before), 0) << "a refused try wrote";
      }
      probe.add(trace);
    }
  }
  std::printf(
      "%d problems, %d polishes tried, %d accepted, %d of them failing the check; worst "
      "relative errors of the accepted: dynamics %.1e, stationarity %.1e\n",
      probe.problems, probe.tried, probe.accepted, probe.failed, probe.worst_dynamics,
      probe.worst_stationarity);
  std::printf(
      "accepted: %d polished solves (%d spent their budget unpolished, %d converged on more "
      "than %d bounds), %d sets of short plain solves\n",
      polished_solves, unsolved, beyond_cap, POLISH_MAX_HELD, plain_sets);
  std::printf(
      "tries of vesk_polish alone: %d solves, %d cycles, %d stalls, %d failed solves, %d single "
      "changes; an accepted try took at most %d solves; %d accepted after a cycle, %d after "
      "single changes\n",
      probe.total.solves, probe.total.cycles, probe.total.stalls, probe.total.failed,
      probe.total.single_changes, probe.most_solves_accepted, probe.accepted_after_cycle,
      probe.accepted_after_single);
  EXPECT_GT(probe.accepted, probe.problems / 2);
  // Every polished solve that finds a point at all should end at a polish,
  // unless that point sits on more bounds than a polish may hold (a larger
  // shape's, such as 12 states and 20 knots).
  EXPECT_GE(polished_solves, (probe.problems - unsolved - beyond_cap) * 9 / 10);
  // The planted sets break the all-at-once rule: the probe must reach its
  // ways out (a cycle, a stall, single changes from the best set) and check
  // what they accept. Whether the random problems of a shape lead there is
  // a matter of the shape (at 2 states, 1 input and 20 knots no planted set
  // needed single changes to be accepted): every accepted polish was checked
  // above all the same, and the skip names the way out that was not reached.
  if (problems >= 100) {
    std::string unreached;
    if (probe.total.cycles == 0) unreached += ", no cycle of the all-at-once step";
    if (probe.total.stalls == 0) unreached += ", no stall";
    if (probe.accepted_after_single == 0) unreached += ", no polish accepted after single changes";
    if (!unreached.empty())
      GTEST_SKIP() << NOT_APPLICABLE << "the probe's " << probe.problems
                   << " random problems at this shape (" << shape_text() << ") led to"
                   << unreached.substr(1) << ": that way out of the polish went unchecked here";
  }
}

// The factorisation's setup refuses what it cannot factorise, with the
// factorisation left as it was.
TEST(PolishFactor, refuses_bad_records_and_leaves_the_factorisation_untouched) {
  struct Row {
    const char* name;
    void (*spoil)(TestRecords&);
    int expected;
  };
  const Row rows[] = {
    {"NaN in the model", [](TestRecords& t) { t.work.Bdyn(0, 0) = NAN; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"a zero input weight", [](TestRecords& t) { t.work.R(0) = 0; }, VESK_ERROR_INPUT_WEIGHT},
    {"a negative state weight", [](TestRecords& t) { t.work.Q(0) = -1; }, VESK_ERROR_STATE_WEIGHT},
#if VESK_STAGE_CACHE
    {"NaN in the terminal weight", [](TestRecords& t) { t.cache.QN(0, 0) = NAN; },
     VESK_ERROR_CACHE_NOT_FINITE},
#else
    {"NaN in Pinf", [](TestRecords& t) { t.cache.Pinf(0, 0) = NAN; }, VESK_ERROR_CACHE_NOT_FINITE},
    {"a negative rho", [](TestRecords& t) { t.cache.rho = -1; }, VESK_ERROR_RHO},
#endif
    // Found by the fuzzer: one entry of Pinf changed after the setup, with a
    // tiny input weight, gave an accepted polish that was no KKT point.
    {"a terminal weight off its transpose",
     [](TestRecords& t) {
#if VESK_STAGE_CACHE
       t.cache.QN(0, STATE_DIM - 1) +=
           VeskScalar(1e-6) * (VeskScalar(1) + t.cache.QN.cwiseAbs().maxCoeff());
#else
       t.cache.Pinf(0, STATE_DIM - 1) +=
           VeskScalar(1e-6) * (VeskScalar(1) + t.cache.Pinf.cwiseAbs().maxCoeff());
#endif
     },
     STATE_DIM > 1 ? VESK_ERROR_TERMINAL_WEIGHT_NOT_SYMMETRIC : VESK_OK},
    {"a terminal weight so large that the recursion overflows",
     [](TestRecords& t) {
       const VeskScalar huge = std::numeric_limits<VeskScalar>::max() / 4;
#if VESK_STAGE_CACHE
       t.cache.QN.setConstant(huge);
#else
       t.cache.Pinf.setConstant(huge);
#endif
       t.work.Adyn *= VeskScalar(1e18);
     },
     VESK_ERROR_POLISH_FACTOR},
  };
  std::mt19937 rng(5);
  TestRecords good;
  ASSERT_TRUE(random_problem(good, rng));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.expected == VESK_OK) continue;  // a 1x1 weight is its own transpose
    TestRecords t(good);
    row.spoil(t);
    unsigned char before[sizeof(VeskPolishFactor)];
    std::memcpy(before, &t.factor, sizeof before);
    EXPECT_EQ(polish_factor(t), row.expected);
    EXPECT_EQ(std::memcmp(before, &t.factor, sizeof before), 0);
  }
  EXPECT_EQ(vesk_compute_polish_factor(&good.solver, nullptr), VESK_ERROR_NULL_POINTER);
  EXPECT_EQ(vesk_compute_polish_factor(nullptr, &good.factor), VESK_ERROR_NULL_POINTER);
  alignas(VeskPolishFactor) static unsigned char memory[sizeof(VeskPolishFactor) + 8];
  auto* shifted = reinterpret_cast<VeskPolishFactor*>(memory + 8);
  if (alignof(VeskPolishFactor) > 8) {
    EXPECT_EQ(vesk_compute_polish_factor(&good.solver, shifted), VESK_ERROR_MISALIGNED);
  }
}

// The factorisation's condition sets how closely a free input must be
// stationary, so a record whose condition the setup cannot have written
// (below one, NaN, infinite: an unfilled or a damaged record) is refused
// like a stale one, the workspace unchanged; the setup's own one is the
// condition the independent check computes.
TEST(PolishFactor, a_condition_the_setup_cannot_have_written_is_refused) {
  std::mt19937 rng(9);
  TestRecords solved;
  bool found = false;  // a random problem whose polished solve ends at a polish
  for (int n = 0; n < 20 && !found; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    const double condition = polish_check_condition(t.solver);
    EXPECT_NEAR(t.factor.condition, condition, 1e-9 * condition);
    found = vesk_solve_mpc_polished(&t.solver, &t.factor) == VESK_SOLVED && t.work.polished == 1;
    if (found) std::memcpy(static_cast<void*>(&solved.work), &t.work, sizeof t.work);
    if (found) solved.cache = t.cache, solved.factor = t.factor, solved.settings = t.settings;
  }
  if (!found)
    GTEST_SKIP() << NOT_APPLICABLE << "none of 20 random problems at this shape (" << shape_text()
                 << ") ended at a polish";
  for (const double bad : {0.0, 0.5, double(NAN), double(INFINITY)}) {
    SCOPED_TRACE(bad);
    TestRecords t(solved);
    t.factor.condition = bad;
    unsigned char before[sizeof(VeskWorkspace)];
    std::memcpy(before, &t.work, sizeof before);
    EXPECT_EQ(vesk_polish(&t.solver, &t.factor), 1);
    EXPECT_EQ(std::memcmp(before, &t.work, sizeof before), 0);
  }
  TestRecords again(solved);
  EXPECT_EQ(vesk_polish(&again.solver, &again.factor), 0) << "the setup's own condition";
}

#if VESK_STAGE_CACHE
// The two uses of the one recursion meet where the answer is known: from
// the textbook LQR cost-to-go of the QP's own weights (its fixed point at
// shift zero, found by the doubling of vesk_lqr_terminal_weight, not by the
// recursion) every stage of the polish's factorisation is the stationary
// LQR gain of those weights, K = (R + B'PB)^-1 B'PA, computed here in plain
// loops.
TEST(PolishFactor, from_the_lqr_terminal_weight_every_stage_is_the_stationary_gain) {
  std::mt19937 rng(8);
  TestRecords t;
  ASSERT_TRUE(random_problem(t, rng));
  double QN[STATE_DIM * STATE_DIM];
  ASSERT_EQ(vesk_lqr_terminal_weight(&t.solver, QN), VESK_OK);
  ASSERT_EQ(vesk_compute_stage_cache(&t.solver, QN), VESK_OK);
  ASSERT_EQ(polish_factor(t), VESK_OK);
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> P = t.cache.QN.cast<double>();
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> A = t.work.Adyn.cast<double>();
  const Eigen::Matrix<double, STATE_DIM, INPUT_DIM> B = t.work.Bdyn.cast<double>();
  Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> H;
  Eigen::Matrix<double, INPUT_DIM, STATE_DIM> G;
  for (int a = 0; a < INPUT_DIM; ++a) {
    for (int b = 0; b < INPUT_DIM; ++b) {
      double sum = a == b ? double(t.work.R(a)) : 0.0;
      for (int i = 0; i < STATE_DIM; ++i)
        for (int j = 0; j < STATE_DIM; ++j) sum += B(i, a) * P(i, j) * B(j, b);
      H(a, b) = sum;
    }
    for (int c = 0; c < STATE_DIM; ++c) {
      double sum = 0.0;
      for (int i = 0; i < STATE_DIM; ++i)
        for (int j = 0; j < STATE_DIM; ++j) sum += B(i, a) * P(i, j) * A(j, c);
      G(a, c) = sum;
    }
  }
  // The cache stores QN in the build's scalar: rounded to float, it is no
  // longer exactly the fixed point, and each stage moves off it by about
  // float's rounding.
  const double within = VESK_SCALAR_IS_FLOAT ? 1e-6 : 1e-9;
  for (int k = 0; k < HORIZON - 1; ++k) {
    const VeskPolishStage& stage = t.factor.stage[k];
    // H K = G and Quu_inv H = I, so a transposed or shifted table shows.
    const double gain_error = (H * stage.K - G).cwiseAbs().maxCoeff() / G.cwiseAbs().maxCoeff();
    const double inverse_error =
        (stage.Quu_inv * H - Eigen::Matrix<double, INPUT_DIM, INPUT_DIM>::Identity())
            .cwiseAbs()
            .maxCoeff();
    const Eigen::Matrix<double, STATE_DIM, STATE_DIM> F = A - B * stage.K;
    EXPECT_LE(gain_error, within) << "stage " << k;
    EXPECT_LE(inverse_error, within) << "stage " << k;
    EXPECT_LE((stage.AmBKt - F.transpose()).cwiseAbs().maxCoeff(), 1e-12) << "stage " << k;
  }
}
#endif

// State boxes a third as wide: many state bounds bind at once (up to about
// 40 of 108 at 12/4/10), and the polished solve must still end at KKT
// points, each checked independently (for a convex QP that is the optimum).
TEST(Polish, many_state_bounds_at_once) {
  std::mt19937 rng(23);
  Probe probe;
  int most_held_states = 0, polished = 0, problems = 0;
  for (int n = 0; n < 40; ++n) {
    TestRecords t;
    if (!random_problem(t, rng, 1.0 / 3.0)) continue;
    ++problems;
    SCOPED_TRACE("problem " + std::to_string(n));
    t.settings.max_iterations = 5000;
    if (vesk_solve_mpc_polished(&t.solver, &t.factor) != 0 || t.work.polished != 1) continue;
    ++polished;
    probe.check(t, "the polished solve");
    int held = 0;
    for (int k = 1; k < HORIZON; ++k)
      for (int j = 0; j < STATE_DIM; ++j) held += t.work.state_dual(j, k) != 0 ? 1 : 0;
    most_held_states = std::max(most_held_states, held);
  }
  std::printf("%d problems, %d polished; at most %d state bounds held at once\n", problems,
              polished, most_held_states);
  EXPECT_GT(polished, problems / 2);
  EXPECT_GE(most_held_states, std::min(10, STATE_DIM * (HORIZON - 1) / 5));
}

// Planted first sets on which the all-at-once step cycles: a set solved
// before comes back, and the try goes on from the best set seen by single
// changes, to a KKT point. The seeds were found by searching (in the
// default build); every accepted point passes the check.
// VESK_POLISH_CYCLE_SEARCH=n searches seeds 0..n-1 and prints those that do.
int accepted_after_a_cycle(unsigned seed) {
  std::mt19937 rng(seed);
  TestRecords t;
  if (!random_problem(t, rng)) return 0;
  if (vesk_solve_mpc_polished(&t.solver, &t.factor) != 0 || t.work.polished != 1) return 0;
  const double gaps[] = {-1.0, 0.0, 1e-9, 1e-3, 0.1, 0.3};
  int found = 0;
  for (int variant = 0; variant < 20; ++variant) {
    TestRecords planted(t);
    hold_states_fixed_by_inputs(planted, rng, int(rng() % 4), gaps[rng() % 6]);
    PolishTrace trace;
    if (polish_with_trace(&planted.solver, &planted.factor, &trace) != 0) continue;
    const PolishCheck c = check_polished_point(planted.solver);
    EXPECT_EQ(c.failure, nullptr) << "seed " << seed << ", variant " << variant;
    if (trace.cycles > 0) ++found;
  }
  return found;
}

TEST(Polish, a_cycle_of_the_all_at_once_step_ends_at_a_kkt_point) {
  if (const char* search = std::getenv("VESK_POLISH_CYCLE_SEARCH")) {
    for (unsigned seed = 0; seed < unsigned(std::atoi(search)); ++seed)
      if (accepted_after_a_cycle(seed) > 0) std::printf("seed %u\n", seed);
    return;
  }
  if (STATE_DIM == 12 && INPUT_DIM == 4 && HORIZON == 10) {
    // Another compiler or CPU level rounds the iteration differently, which
    // can move a try off its cycle: some of the seeds must still show one.
    int found = 0;
    for (unsigned seed : {55u, 425u, 503u, 892u, 1101u, 1147u, 1601u, 1795u})
      found += accepted_after_a_cycle(seed);
    std::printf("%d planted sets accepted after a cycle on 8 seeds\n", found);
    EXPECT_GT(found, 0);
  } else {
    // Other shapes draw other problems: the seeds of this shape mean nothing
    // there, so only the check of what is accepted runs.
    int found = 0;
    for (unsigned seed = 0; seed < 20; ++seed) found += accepted_after_a_cycle(seed);
    std::printf("%d planted sets accepted after a cycle in 20 problems\n", found);
  }
}

// Soft boxes on random problems, half of them started outside the box (no
// hard QP there): the polished solve and a short plain solve's set, every
// accepted polish checked independently, elements beyond their soft bounds
// (multiplier +-w) included.
TEST(Polish, every_accepted_soft_polish_is_a_kkt_point_of_the_soft_qp) {
  const char* count = std::getenv("VESK_POLISH_PROBE_PROBLEMS");
  const int problems = count != nullptr ? std::atoi(count) / 2 : 50;
  std::mt19937 rng(61);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Probe probe;
  int polished_solves = 0, with_beyond = 0, solved_plain = 0, infeasible = 0;
  for (int n = 0; n < problems; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    ++probe.problems;
    SCOPED_TRACE("problem " + std::to_string(n));
    VeskWorkspace& w = t.work;
    for (int j = 0; j < STATE_DIM; ++j)
      w.state_bound_weight(j) =
          rng() % 5 == 0 ? VeskScalar(0) : VeskScalar(std::pow(10.0, 1.5 * unit(rng)));
    if (n % 2 == 0) {
      // Hard elements stay where they were, so that the QP keeps a point.
      for (int j = 0; j < STATE_DIM; ++j)
        if (w.state_bound_weight(j) != 0)
          w.x(j, 0) = VeskScalar((rng() % 2 == 0 ? 2.5 : -2.5) * double(w.state_max(j, 1)));
    }
    t.settings.max_iterations = 20000;

    TestRecords solved(t);
    ++probe.tried;
    const int code = vesk_solve_mpc_polished(&solved.solver, &solved.factor);
    if (code == VESK_SOLVED && solved.work.polished == 1) {
      probe.check(solved, "the polished solve");
      ++polished_solves;
      int outside = 0;
      for (int k = 1; k < HORIZON; ++k)
        for (int j = 0; j < STATE_DIM; ++j)
          outside += solved.work.x(j, k) > solved.work.state_max(j, k) + 1e-6 ||
                     solved.work.x(j, k) < solved.work.state_min(j, k) - 1e-6;
      with_beyond += outside > 0 ? 1 : 0;
    }
    solved_plain += code == VESK_SOLVED ? 1 : 0;
    infeasible += code == VESK_INFEASIBLE ? 1 : 0;

    TestRecords plain(t);
    plain.settings.max_iterations = 50 + int(rng() % 400);
    vesk_solve_mpc(&plain.solver);
    ++probe.tried;
    PolishTrace trace;
    unsigned char before[sizeof(VeskWorkspace)];
    std::memcpy(before, &plain.work, sizeof before);
    if (polish_with_trace(&plain.solver, &plain.factor, &trace) == 0) {
      probe.check(plain, "a short plain solve's set");
    } else {
      EXPECT_EQ(std::memcmp(before, &plain.work, sizeof before), 0) << "a refused try wrote";
    }
    probe.add(trace);
  }
  std::printf(
      "%d soft problems, %d polishes tried, %d accepted (%d polished solves, %d of them with "
      "elements beyond a soft bound; %d solves ended solved, %d infeasible), %d failing the check; worst "
      "relative errors: dynamics %.1e, stationarity %.1e\n",
      probe.problems, probe.tried, probe.accepted, polished_solves, with_beyond, solved_plain, infeasible,
      probe.failed, probe.worst_dynamics, probe.worst_stationarity);
  EXPECT_GE(polished_solves, solved_plain * 9 / 10);
  EXPECT_GT(with_beyond, probe.problems / 8);
}

namespace {

// The next step of a closed loop: the plant moved by the first input, the
// warm start shifted one knot, the reference window one knot on (its last
// column repeated).
void next_step(TestRecords& t) {
  VeskWorkspace& w = t.work;
  const StateVector next = w.Adyn * w.x.col(0) + w.Bdyn * w.u.col(0);
  vesk_shift_warm_start(&w);
  for (int k = 0; k + 1 < HORIZON; ++k) w.Xref.col(k) = w.Xref.col(k + 1);
  w.x.col(0) = next;
}

// A random problem at rest at its optimum: x0, the reference and the input
// reference zero, inside every box.
bool at_rest_problem(TestRecords& t, std::mt19937& rng) {
  if (!random_problem(t, rng)) return false;
  t.work.x.col(0).setZero();
  t.work.Xref.setZero();
  t.work.Uref.setZero();
  return polish_factor(t) == VESK_OK;
}

// The hot try's counters agree with the try's totals: one try before the
// first iteration, its solves and refusal counted in both.
void expect_hot_counted(const VeskWorkspace& hot, const VeskWorkspace& off) {
  EXPECT_EQ(hot.polish_hot_tries, 1);
  EXPECT_EQ(off.polish_hot_tries + off.polish_hot_solves + off.polish_hot_refusals, 0);
  EXPECT_GE(hot.polish_hot_solves, 1);
  EXPECT_LE(hot.polish_hot_solves, POLISH_MAX_SOLVES);
}

}  // namespace

// A warm step of random closed loops, polished with the hot try and
// without: an accepted hot try ends at iteration 0 at a point the
// independent check passes, the same optimum as the solve without it; a
// refused one leaves the rest of the solve as it was, to the bit. Every
// other step's duals are spoiled, so that some hot tries start on a wrong
// set.
TEST(Polish, a_hot_try_is_exact_or_leaves_the_solve_as_it_was) {
  std::mt19937 rng(29);
  std::normal_distribution<double> noise(0.0, 1.0);
  Probe probe;
  int accepted = 0, refused = 0, one_solve = 0;
  for (int n = 0; n < 60; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    SCOPED_TRACE("problem " + std::to_string(n));
    if (vesk_solve_mpc_polished(&t.solver, &t.factor) != 0 || t.work.polished != 1) continue;
    next_step(t);
    t.work.polish_hot_streak = t.work.polish_hot_wait = 0;  // whatever the first solve's try did
    if (n % 2 == 1) {
      for (int k = 0; k < HORIZON - 1; ++k)
        for (int i = 0; i < INPUT_DIM; ++i) t.work.input_dual(i, k) += VeskScalar(3 * noise(rng));
      for (int k = 1; k < HORIZON; ++k)
        for (int j = 0; j < STATE_DIM; ++j) t.work.state_dual(j, k) += VeskScalar(3 * noise(rng));
    }
    TestRecords hot(t), off(t);
    const int hot_code = solve_mpc_polished(&hot.solver, &hot.factor, true);
    const int off_code = solve_mpc_polished(&off.solver, &off.factor, false);
    expect_hot_counted(hot.work, off.work);
    if (hot.work.polish_hot_refusals == 0) {
      ++accepted;
      one_solve += hot.work.polish_hot_solves == 1 ? 1 : 0;
      EXPECT_EQ(hot_code, 0);
      EXPECT_EQ(hot.work.iteration, 0);
      EXPECT_EQ(hot.work.polished, 1);
      EXPECT_EQ(hot.work.polish_tries, 1);
      probe.check(hot, "an accepted hot try");
      if (off.work.polished == 1) {
        const double scale = 1.0 + off.work.u.cwiseAbs().maxCoeff();
        EXPECT_LE((hot.work.u - off.work.u).cwiseAbs().maxCoeff(), 1e-9 * scale)
            << "two exact answers of one QP";
      }
    } else {
      ++refused;
      EXPECT_EQ(hot_code, off_code);
      EXPECT_EQ(hot.work.polish_hot_refusals, 1);
      EXPECT_EQ(hot.work.polish_tries, off.work.polish_tries + 1);
      EXPECT_EQ(hot.work.polish_solves, off.work.polish_solves + hot.work.polish_hot_solves);
      EXPECT_EQ(hot.work.polish_refusals, off.work.polish_refusals + 1);
      // Everything else as without the hot try, to the bit.
      VeskWorkspace compared = hot.work;
      compared.polish_tries = off.work.polish_tries;
      compared.polish_solves = off.work.polish_solves;
      compared.polish_refusals = off.work.polish_refusals;
      expect_workspace(compared, off.work);
    }
  }
  std::printf("hot tries: %d accepted (%d with one solve), %d refused\n", accepted, one_solve,
              refused);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(probe.failed, 0);
  if (refused == 0)
    GTEST_SKIP() << NOT_APPLICABLE << "no hot try was refused at this shape (" << shape_text()
                 << "): the accepted ones were checked";
}

// With a factorisation of another model every try is refused. Hot tries
// are then made with gaps of 2^r - 1 solves after r refusals in a row (at
// most 15); once the factorisation matches again, the next hot try is
// accepted at iteration 0 on the problem at rest, and the one after it
// comes at the next solve.
TEST(Polish, refused_hot_tries_back_off_and_an_accepted_one_ends_the_back_off) {
  TestRecords t;
  std::mt19937 rng(7);
  ASSERT_TRUE(at_rest_problem(t, rng));
  t.settings.max_iterations = 3;
  ASSERT_EQ(polish_factor(t), VESK_OK);
  const VeskWorkspace at_rest = t.work;
  t.factor.Q(0) += 1.0;  // another QP's
  std::vector<int> hot_at;
  for (int solve = 0; solve < 60; ++solve) {
    VeskWorkspace& w = t.work;
    const std::int32_t streak = w.polish_hot_streak, wait = w.polish_hot_wait;
    w = at_rest;
    w.polish_hot_streak = streak;
    w.polish_hot_wait = wait;
    vesk_solve_mpc_polished(&t.solver, &t.factor);
    EXPECT_EQ(w.polished, 0);
    EXPECT_EQ(w.polish_hot_refusals, w.polish_hot_tries);
    if (w.polish_hot_tries == 1) hot_at.push_back(solve);
  }
  ASSERT_GE(hot_at.size(), 5u);
  EXPECT_EQ(hot_at[0], 0);
  for (std::size_t r = 1; r < hot_at.size(); ++r) {
    const int gap = hot_at[r] - hot_at[r - 1] - 1;
    EXPECT_EQ(gap, std::min((1 << r) - 1, 15)) << "after " << r << " refusals in a row";
  }
  ASSERT_EQ(polish_factor(t), VESK_OK);
  for (int solve = 0; solve <= 16; ++solve) {
    const std::int32_t streak = t.work.polish_hot_streak, wait = t.work.polish_hot_wait;
    t.work = at_rest;
    t.work.polish_hot_streak = streak;
    t.work.polish_hot_wait = wait;
    vesk_solve_mpc_polished(&t.solver, &t.factor);
    if (t.work.polish_hot_tries == 1) break;
  }
  ASSERT_EQ(t.work.polish_hot_tries, 1) << "no hot try within 16 solves";
  EXPECT_EQ(t.work.polish_hot_refusals, 0);
  EXPECT_EQ(t.work.iteration, 0);
  EXPECT_EQ(t.work.polished, 1);
  vesk_solve_mpc_polished(&t.solver, &t.factor);
  EXPECT_EQ(t.work.polish_hot_tries, 1) << "the back-off ended with the accepted try";
}

// A budget of 0 or less runs nothing, the hot try included: the workspace
// keeps every slack, dual and back-off value.
TEST(Polish, a_budget_of_zero_runs_no_hot_try) {
  TestRecords t;
  std::mt19937 rng(7);
  ASSERT_TRUE(at_rest_problem(t, rng));
  ASSERT_EQ(polish_factor(t), VESK_OK);
  for (const std::int32_t budget : {0, -3}) {
    t.settings.max_iterations = budget;
    const VeskWorkspace before = t.work;
    EXPECT_EQ(vesk_solve_mpc_polished(&t.solver, &t.factor), VESK_MAX_ITERATIONS) << budget;
    EXPECT_EQ(t.work.polish_hot_tries, 0);
    EXPECT_EQ(t.work.polished, 0);
    EXPECT_EQ(t.work.iteration, 0);
    EXPECT_TRUE(t.work.input_slack_new == before.input_slack_new &&
                t.work.state_dual == before.state_dual);
    EXPECT_EQ(t.work.polish_hot_streak, before.polish_hot_streak);
    EXPECT_EQ(t.work.polish_hot_wait, before.polish_hot_wait);
  }
}

// Without the hot try a problem already at its optimum passes the residual
// test at iteration 1, and that set is tried before the solve returns.
TEST(Polish, without_the_hot_try_the_converged_set_is_tried_before_returning) {
  TestRecords t;
  std::mt19937 rng(7);
  ASSERT_TRUE(at_rest_problem(t, rng));
  ASSERT_EQ(solve_mpc_polished(&t.solver, &t.factor, false), 0);
  EXPECT_EQ(t.work.iteration, 1);
  EXPECT_EQ(t.work.polished, 1) << "the residual test passed on a set not tried yet";
  EXPECT_EQ(t.work.polish_tries, 1);
  EXPECT_EQ(t.work.polish_hot_tries, 0);
}
