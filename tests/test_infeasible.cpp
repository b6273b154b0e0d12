// Soft state bounds and infeasible steps: the soft slack step against a
// plain loop, the proof of infeasibility (given where no input can keep the
// states in their boxes, never on a feasible QP), the warm start after it,
// and the exact penalty: a weight above the hard multipliers changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "admm_internal.h"
#include "polish_check.h"
#include "random_problem.h"
#include "test_support.h"

namespace {

double state_penalty_of(const VeskCache& c, int j) {
#if VESK_STAGE_CACHE
  return c.state_penalty(j);
#else
  (void)j;
  return c.rho;
#endif
}

// Some element j of knot 1 lies outside its box for every input in the
// input box: x_1[j] = (A x_0)[j] + sum_i B(j, i) u_i, at its extremes.
bool knot_one_unreachable(const VeskWorkspace& w) {
  for (int j = 0; j < STATE_DIM; ++j) {
    double low = 0.0, high = 0.0;
    for (int l = 0; l < STATE_DIM; ++l) {
      low += double(w.Adyn(j, l)) * double(w.x(l, 0));
    }
    high = low;
    for (int i = 0; i < INPUT_DIM; ++i) {
      const double a = double(w.Bdyn(j, i)) * double(w.input_min(i, 0));
      const double b = double(w.Bdyn(j, i)) * double(w.input_max(i, 0));
      low += std::min(a, b);
      high += std::max(a, b);
    }
    if (low > double(w.state_max(j, 1)) || high < double(w.state_min(j, 1))) return true;
  }
  return false;
}

// A start outside the box by `factor` of each half-range, on a side chosen
// at random per element.
void push_out(TestRecords& t, std::mt19937& rng, double factor) {
  for (int j = 0; j < STATE_DIM; ++j) {
    const double side = (rng() % 2 == 0) ? 1.0 : -1.0;
    t.work.x(j, 0) = VeskScalar(side * factor * double(t.work.state_max(j, 1)));
  }
}

// What the residual test can reach in the build's scalar.
constexpr double SOLVE_TOLERANCE = FLOAT_BUILD ? 1e-4 : 1e-7;

double median(std::vector<int> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool inside_input_box(const VeskSolver& solver) {
  VeskScalar command[INPUT_DIM];
  vesk_first_input(&solver, command);
  for (int i = 0; i < INPUT_DIM; ++i)
    if (!(command[i] >= solver.work->input_min(i, 0) && command[i] <= solver.work->input_max(i, 0)))
      return false;
  return true;
}

}  // namespace

// Random weights (a third of them zero), duals large enough that many sums
// leave their boxes, and per-element penalties of their own in the
// per-stage build, so that a step that used rho for them would show.
TEST(SoftBounds, slack_step_is_the_proximal_map_of_the_penalty_and_zero_keeps_the_clip) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    TestRecords t;
    fill_random(t, seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> positive(0.01, 2.0);
    t.work.state_dual *= VeskScalar(3);
    for (int j = 0; j < STATE_DIM; ++j)
      t.work.state_bound_weight(j) = j % 3 == 0 ? VeskScalar(0) : VeskScalar(positive(rng));
#if VESK_STAGE_CACHE
    for (int j = 0; j < STATE_DIM; ++j) t.cache.state_penalty(j) = VeskScalar(0.5 + positive(rng));
#endif
    const VeskWorkspace before = t.work;
    update_slack(&t.solver);
    const VeskWorkspace& w = t.work;
    for (int k = 0; k < HORIZON; ++k)
      for (int j = 0; j < STATE_DIM; ++j) {
        const VeskScalar v = before.x(j, k) + before.state_dual(j, k);
        const VeskScalar lower = before.state_min(j, k), upper = before.state_max(j, k);
        VeskScalar expected;
        if (k == 0) {
          expected = v;
        } else if (before.state_bound_weight(j) == 0) {
          expected = std::min(upper, std::max(lower, v));
        } else {
          const VeskScalar shrink =
              before.state_bound_weight(j) / VeskScalar(state_penalty_of(t.cache, j));
          if (v > upper) {
            expected = std::max(upper, VeskScalar(v - shrink));
          } else if (v < lower) {
            expected = std::min(lower, VeskScalar(v + shrink));
          } else {
            expected = v;
          }
        }
        EXPECT_TRUE(same_bits(w.state_slack_new(j, k), expected))
            << "knot " << k << " element " << j << ": " << w.state_slack_new(j, k) << " vs "
            << expected;
      }
    // The input step is untouched, and with the state bounds off nothing
    // is clipped or shrunk.
    TestRecords hard(t);
    hard.work = before;
    hard.work.state_bound_weight.setZero();
    update_slack(&hard.solver);
    EXPECT_TRUE(same_bits(w.input_slack_new, hard.work.input_slack_new));
    TestRecords off(t);
    off.work = before;
    off.settings.state_bounds_enabled = 0;
    update_slack(&off.solver);
    EXPECT_TRUE(same_bits(off.work.state_slack_new, StateTrajectory(before.x + before.state_dual)));
  }
}

// Starts that no input can bring back into knot 1's box (checked in plain
// loops), on random problems: both solves prove it well inside 2,000
// iterations, clear the duals, and leave a command inside the input box.
TEST(Infeasible, a_start_no_input_can_bring_back_is_proved_in_bounded_time) {
  std::mt19937 rng(27);
  std::vector<int> plain_iterations, polished_iterations;
  int cases = 0;
  for (int n = 0; n < 40; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    push_out(t, rng, 3.0);
    if (!knot_one_unreachable(t.work)) continue;
    ++cases;
    SCOPED_TRACE("problem " + std::to_string(n));
    t.settings.max_iterations = 10000;
    for (bool polished : {false, true}) {
      TestRecords s(t);
      const int code = polished ? vesk_solve_mpc_polished(&s.solver, &s.factor)
                                : vesk_solve_mpc(&s.solver);
      ASSERT_EQ(code, VESK_INFEASIBLE) << (polished ? "polished" : "plain");
      EXPECT_EQ(s.work.status, STATUS_INFEASIBLE);
      EXPECT_LE(s.work.iteration, 2000);
      EXPECT_TRUE(s.work.state_dual.isZero(0) && s.work.input_dual.isZero(0));
      EXPECT_TRUE(inside_input_box(s.solver));
      (polished ? polished_iterations : plain_iterations).push_back(s.work.iteration);
    }
  }
  ASSERT_GT(cases, 10);
  std::printf("%d infeasible starts; iterations to the proof: plain median %.0f max %d, "
              "polished median %.0f max %d\n",
              cases, median(plain_iterations),
              *std::max_element(plain_iterations.begin(), plain_iterations.end()),
              median(polished_iterations),
              *std::max_element(polished_iterations.begin(), polished_iterations.end()));
}

// A cart on a track that it cannot stop on in time: states 0 and 1 are a
// double integrator (position, velocity), input 0 its force, everything else
// decoupled and idle. Knot 1 is reachable, so the proof must reason across
// knots and through the inputs, which the state multipliers' growth alone
// rarely gives before ADMM has settled. `start` is (position, velocity);
// the position box is +-1, the velocity box +-1, the force box +-1.
struct Track {
  double dt, position, velocity;
};

bool track_problem(TestRecords& t, const Track& c) {
  VeskWorkspace& w = t.work;
  w.Adyn.setIdentity();
  w.Adyn *= VeskScalar(0.5);
  w.Adyn(0, 0) = w.Adyn(1, 1) = 1;
  w.Adyn(0, 1) = VeskScalar(c.dt);
  w.Adyn(1, 0) = 0;
  w.Bdyn.setZero();
  w.Bdyn(0, 0) = VeskScalar(0.5 * c.dt * c.dt);
  w.Bdyn(1, 0) = VeskScalar(c.dt);
  w.Q.setConstant(1);
  w.R.setConstant(VeskScalar(0.1));
  w.input_min.setConstant(-1);
  w.input_max.setConstant(1);
  w.state_min.setConstant(-1);
  w.state_max.setConstant(1);
  for (auto* m : {&w.x, &w.Xref, &w.q, &w.p, &w.state_slack, &w.state_slack_new, &w.state_dual})
    m->setZero();
  for (auto* m : {&w.u, &w.Uref, &w.r, &w.d, &w.input_slack, &w.input_slack_new, &w.input_dual})
    m->setZero();
  w.x(0, 0) = VeskScalar(c.position);
  w.x(1, 0) = VeskScalar(c.velocity);
  t.settings = {};
  t.settings.primal_tolerance = t.settings.dual_tolerance = VeskScalar(SOLVE_TOLERANCE);
  t.settings.max_iterations = 10000;
  t.settings.check_interval = 1;
  t.settings.state_bounds_enabled = t.settings.input_bounds_enabled = 1;
  return vesk_compute_cache(&t.solver, 1.0) == VESK_OK && polish_factor(t) == VESK_OK;
}

// Full braking from the start: where the position is at knot k, and the
// first knot at which it leaves the track however hard the cart brakes (the
// braking rollout is the one that stays lowest), or 0 if it stays on it.
int first_knot_off_the_track(const Track& c) {
  double p = c.position, v = c.velocity;
  for (int k = 1; k < HORIZON; ++k) {
    const double u = v > 0.0 ? -1.0 : 0.0;  // brake until stopped
    p += c.dt * v + 0.5 * c.dt * c.dt * u;
    v += c.dt * u;
    if (p > 1.0) return k;
  }
  return 0;
}

TEST(Infeasible, a_cart_that_cannot_stop_before_the_end_of_its_track_is_proved) {
  if (STATE_DIM < 2 || HORIZON < 3) GTEST_SKIP() << "needs two states and three knots";
  const Track cases[] = {{0.1, 0.85, 1.0}, {0.1, 0.8, 1.0},  {0.2, 0.6, 1.0},
                         {0.05, 0.9, 1.0}, {0.1, 0.3, 0.8},  {0.1, 0.55, 1.0},
                         {0.2, 0.2, 1.0},  {0.05, 0.5, 1.0}};
  int proved = 0;
  for (const Track& c : cases) {
    // Braking keeps every box but perhaps the position's (|v| <= 1 throughout),
    // so the start is feasible exactly when braking stays on the track.
    const int off = first_knot_off_the_track(c);
    if (off == 1) continue;  // knot 1 unreachable: the simple case, tested above
    const bool infeasible = off != 0;
    SCOPED_TRACE("dt " + std::to_string(c.dt) + " start " + std::to_string(c.position) + ", " +
                 std::to_string(c.velocity));
    TestRecords t;
    ASSERT_TRUE(track_problem(t, c));
    for (bool polished : {false, true}) {
      TestRecords s(t);
      const int code =
          polished ? vesk_solve_mpc_polished(&s.solver, &s.factor) : vesk_solve_mpc(&s.solver);
      if (infeasible) {
        EXPECT_EQ(code, VESK_INFEASIBLE) << (polished ? "polished" : "plain");
        EXPECT_LE(s.work.iteration, 2000);
        EXPECT_TRUE(inside_input_box(s.solver));
        proved += code == VESK_INFEASIBLE;
      } else {
        EXPECT_EQ(code, VESK_SOLVED) << (polished ? "polished" : "plain");
      }
    }
  }
  if (proved == 0)
    GTEST_SKIP() << NOT_APPLICABLE << "at " << shape_text()
                 << " no start leaves the track after knot 1 within the horizon";
}

// The cart-pole linearised about upright (dt 0.05 s; cart position and
// velocity, pole angle and rate; force in N) in the first four states, the
// rest idle, with boxes +-0.9 m, +-0.5 m/s, +-0.5 rad, +-5 rad/s, +-4 N,
// started `position` along its track at 0.5 m/s toward the end. Braking tips
// the pole forward, and catching it drives the cart on.
bool cart_pole_problem(TestRecords& t, double position) {
  if (!track_problem(t, {0.05, 0.0, 0.0})) return false;
  VeskWorkspace& w = t.work;
  w.Adyn.setIdentity();
  w.Adyn *= VeskScalar(0.5);
  const double A[4][4] = {{1, 0.05, -0.0024646, -4.1e-05},
                          {0, 1, -0.0990652, -0.0024646},
                          {0, 0, 1.0295746, 0.0504919},
                          {0, 0, 1.1887824, 1.0295746}};
  const double B[4] = {0.001251, 0.050082, -0.0025123, -0.1009839};
  const double box[4] = {0.9, 0.5, 0.5, 5.0};
  w.Bdyn.setZero();
  for (int j = 0; j < 4; ++j) {
    for (int l = 0; l < 4; ++l) w.Adyn(j, l) = VeskScalar(A[j][l]);
    w.Bdyn(j, 0) = VeskScalar(B[j]);
    w.state_min.row(j).setConstant(VeskScalar(-box[j]));
    w.state_max.row(j).setConstant(VeskScalar(box[j]));
  }
  w.Q.setConstant(1);
  w.Q(0) = w.Q(2) = 10;
  w.input_min.setConstant(-4);
  w.input_max.setConstant(4);
  w.x(0, 0) = VeskScalar(position);
  w.x(1, 0) = VeskScalar(0.5);
  return vesk_compute_cache(&t.solver, 2.0) == VESK_OK && polish_factor(t) == VESK_OK;
}

// At 25 knots no force sequence keeps every box from 0.8 m (a phase-one LP,
// solved offline, leaves a largest violation of 0.126). The multipliers'
// growth settles so slowly that the state growth's certificate alone proves
// nothing in 10,000 iterations.
TEST(Infeasible, a_cart_pole_pushed_toward_the_end_of_its_track_is_proved) {
  if (STATE_DIM < 4 || HORIZON != 25)
    GTEST_SKIP() << "its infeasibility was established for four states at 25 knots only";
  TestRecords t;
  ASSERT_TRUE(cart_pole_problem(t, 0.8));
  for (bool polished : {false, true}) {
    TestRecords s(t);
    const int code =
        polished ? vesk_solve_mpc_polished(&s.solver, &s.factor) : vesk_solve_mpc(&s.solver);
    EXPECT_EQ(code, VESK_INFEASIBLE) << (polished ? "polished" : "plain");
    EXPECT_LE(s.work.iteration, 2000);
    EXPECT_TRUE(inside_input_box(s.solver));
    std::printf("%s: code %d after %d iterations\n", polished ? "polished" : "plain", code,
                int(s.work.iteration));
  }
}

// At 10 knots, from 0.88 m, the boxes cannot hold either (the LP's largest
// violation is 0.028), but the margin is thin and no proof comes within the
// budget: the step is spent. Its multipliers grew in a straight line, so it
// leaves no warm start, and the next, feasible step solves as a cold one. A
// short budget on a feasible QP keeps its warm start.
TEST(Infeasible, a_spent_step_whose_multipliers_diverge_leaves_no_warm_start) {
  if (STATE_DIM < 4 || HORIZON != 10)
    GTEST_SKIP() << "its infeasibility was established for four states at 10 knots only";
  TestRecords t;
  ASSERT_TRUE(cart_pole_problem(t, 0.88));
  t.settings.max_iterations = 3000;
  TestRecords cold(t);
  cold.work.x.col(0).setZero();
  cold.work.x(0, 0) = VeskScalar(0.3);
  ASSERT_EQ(vesk_solve_mpc(&cold.solver), VESK_SOLVED);
  for (bool polished : {false, true}) {
    TestRecords s(t);
    auto solve = [&] {
      return polished ? vesk_solve_mpc_polished(&s.solver, &s.factor) : vesk_solve_mpc(&s.solver);
    };
    ASSERT_EQ(solve(), VESK_MAX_ITERATIONS) << (polished ? "polished" : "plain");
    EXPECT_TRUE(s.work.state_dual.isZero(0) && s.work.input_dual.isZero(0));
    EXPECT_TRUE(s.work.state_slack.isZero(0) && s.work.state_slack_new.isZero(0));
    EXPECT_TRUE(inside_input_box(s.solver));
    s.work.x.col(0) = cold.work.x.col(0);
    ASSERT_EQ(solve(), VESK_SOLVED) << (polished ? "polished" : "plain");
    // The command left in the input slacks is all that differs from cold.
    if (!polished) {
      EXPECT_LE(s.work.iteration, cold.work.iteration + cold.work.iteration / 2);
    }
    EXPECT_LE((s.work.u - cold.work.u).cwiseAbs().maxCoeff(), 1e3 * SOLVE_TOLERANCE);
  }
  // Thirty iterations of a feasible start end spent with the duals kept.
  TestRecords s(cold);
  s.work.state_dual.setZero();
  s.work.input_dual.setZero();
  s.settings.max_iterations = 30;
  if (vesk_solve_mpc(&s.solver) == VESK_MAX_ITERATIONS) {
    EXPECT_FALSE(s.work.state_dual.isZero(0) && s.work.input_dual.isZero(0));
  }
}

// Feasible by construction and as tight as it gets: the boxes hug a rollout
// of inputs at the corners of the input box, within a few units of rounding
// (wide enough that the exact rollout lies inside them), so every candidate
// certificate's value is zero up to rounding. No growth may prove it, nor
// may the solves.
TEST(Infeasible, never_proved_on_a_feasible_qp_even_one_that_is_barely_feasible) {
  std::mt19937 rng(32);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int problems = 0, candidates = 0;
  for (int n = 0; n < 30; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    ++problems;
    VeskWorkspace& w = t.work;
    Eigen::Matrix<double, STATE_DIM, 1> x = w.x.col(0).cast<double>();
    for (int k = 0; k + 1 < HORIZON; ++k) {
      Eigen::Matrix<double, INPUT_DIM, 1> u;
      for (int i = 0; i < INPUT_DIM; ++i)
        u(i) = rng() % 2 == 0 ? double(w.input_min(i, k)) : double(w.input_max(i, k));
      x = (w.Adyn.cast<double>() * x + w.Bdyn.cast<double>() * u).eval();
      for (int j = 0; j < STATE_DIM; ++j) {
        const double slack = 64 * EPSILON * (1.0 + std::abs(x(j)));
        w.state_min(j, k + 1) = VeskScalar(x(j) - slack);
        w.state_max(j, k + 1) = VeskScalar(x(j) + slack);
      }
    }
    for (int c = 0; c < 200; ++c) {
      StateTrajectory growth;
      for (int k = 0; k < HORIZON; ++k)
        for (int j = 0; j < STATE_DIM; ++j)
          growth(j, k) = VeskScalar(unit(rng) * std::pow(10.0, 3.0 * unit(rng)));
      ++candidates;
      ASSERT_FALSE(proves_infeasible(t.solver, growth)) << "problem " << n << ", candidate " << c;
    }
    t.settings.max_iterations = 2000;
    for (bool polished : {false, true}) {
      TestRecords s(t);
      const int code = polished ? vesk_solve_mpc_polished(&s.solver, &s.factor)
                                : vesk_solve_mpc(&s.solver);
      EXPECT_NE(code, VESK_INFEASIBLE) << "problem " << n << (polished ? " polished" : " plain");
    }
  }
  std::printf("%d barely feasible problems, %d candidate certificates, none accepted\n", problems,
              candidates);
}

// After an infeasible step the next feasible one starts from what the proof
// left (cleared duals, and rho back at the setup's), not from duals grown
// without bound: it reaches the cold solve's answer.
TEST(Infeasible, the_step_after_an_infeasible_one_solves_as_a_cold_one) {
  std::mt19937 rng(41);
  int recovered = 0;
  // 30 random problems, and up to 100 where fewer than 6 of them both solve
  // cold and can be pushed out of reach (at 16 states and 3 inputs 5 of 30).
  int n = 0;
  for (; n < 30 || (recovered <= 5 && n < 100); ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    const StateVector feasible_start = t.work.x.col(0);
    t.settings.max_iterations = 10000;
    t.settings.primal_tolerance = t.settings.dual_tolerance = VeskScalar(SOLVE_TOLERANCE);
#if VESK_STAGE_CACHE
    t.settings.adaptive_rho_interval = 25;
#endif
    TestRecords cold(t);
    if (vesk_solve_mpc(&cold.solver) != VESK_SOLVED) continue;
    push_out(t, rng, 3.0);
    if (!knot_one_unreachable(t.work)) continue;
    SCOPED_TRACE("problem " + std::to_string(n));
    for (bool polished : {false, true}) {
      TestRecords s(t);
      auto solve = [&] {
        return polished ? vesk_solve_mpc_polished(&s.solver, &s.factor)
                        : vesk_solve_mpc(&s.solver);
      };
      ASSERT_EQ(solve(), VESK_INFEASIBLE);
      EXPECT_TRUE(s.work.state_slack.isZero(0) && s.work.state_slack_new.isZero(0));
#if VESK_STAGE_CACHE
      EXPECT_EQ(s.cache.rho, s.cache.setup_rho);
#endif
      s.work.x.col(0) = feasible_start;
      ASSERT_EQ(solve(), VESK_SOLVED) << (polished ? "polished" : "plain");
      const double scale = 1.0 + cold.work.u.cwiseAbs().maxCoeff();
      EXPECT_LE((s.work.u - cold.work.u).cwiseAbs().maxCoeff(), 1e3 * SOLVE_TOLERANCE * scale);
    }
    ++recovered;
  }
  if (recovered <= 5)
    GTEST_SKIP() << NOT_APPLICABLE << "only " << recovered << " of " << n
                 << " random problems at this shape (" << shape_text()
                 << ") solve cold and start out of reach when pushed out, too few to count; "
                 << "each of them recovered";
}

// The exact penalty: where the hard QP is feasible, a weight above its
// largest state multiplier leaves its optimum as it is; the polish finds
// that optimum for the soft QP too (checked independently), and a weight far
// below it lets some bound give way.
TEST(SoftBounds, a_weight_above_the_largest_multiplier_gives_the_hard_optimum) {
  std::mt19937 rng(53);
  int compared = 0, gave_way = 0;
  double worst = 0.0;
  for (int n = 0; n < 40; ++n) {
    TestRecords hard;
    if (!random_problem(hard, rng)) continue;
    hard.settings.max_iterations = 10000;
    if (vesk_solve_mpc_polished(&hard.solver, &hard.factor) != VESK_SOLVED ||
        hard.work.polished != 1)
      continue;
    double largest = 0.0;
    for (int k = 1; k < HORIZON; ++k)
      for (int j = 0; j < STATE_DIM; ++j)
        largest = std::max(largest, std::abs(state_penalty_of(hard.cache, j) *
                                             double(hard.work.state_dual(j, k))));
    if (largest == 0.0) continue;  // no state bound binds
    SCOPED_TRACE("problem " + std::to_string(n));
    TestRecords soft(hard);
    soft.work = hard.work;
    for (auto* m : {&soft.work.state_slack, &soft.work.state_slack_new, &soft.work.state_dual})
      m->setZero();
    for (auto* m : {&soft.work.input_slack, &soft.work.input_slack_new, &soft.work.input_dual})
      m->setZero();
    soft.work.state_bound_weight.setConstant(VeskScalar(1.5 * largest));
    ASSERT_EQ(vesk_solve_mpc_polished(&soft.solver, &soft.factor), VESK_SOLVED);
    ASSERT_EQ(soft.work.polished, 1);
    const PolishCheck check = check_polished_point(soft.solver);
    EXPECT_EQ(check.failure, nullptr) << check.failure << " at " << check.k << ", " << check.element;
    const double difference = (soft.work.u - hard.work.u).cwiseAbs().maxCoeff();
    worst = std::max(worst, difference);
    EXPECT_LE(difference, FLOAT_BUILD ? 1e-4 : 1e-8);
    ++compared;

    TestRecords weak(soft);
    weak.work.state_bound_weight.setConstant(VeskScalar(0.05 * largest));
    for (auto* m : {&weak.work.state_slack, &weak.work.state_slack_new, &weak.work.state_dual})
      m->setZero();
    if (vesk_solve_mpc_polished(&weak.solver, &weak.factor) == VESK_SOLVED) {
      const StateTrajectory outside =
          (weak.work.x - weak.work.state_max).cwiseMax(weak.work.state_min - weak.work.x);
      gave_way += outside.rightCols<HORIZON - 1>().maxCoeff() > 1e-3 ? 1 : 0;
    }
  }
  ASSERT_GT(compared, 5);
  EXPECT_GT(gave_way, 0);
  std::printf("%d problems: soft optimum at 1.5x the largest multiplier within %.1e of the hard "
              "one; at 0.05x a bound gave way in %d\n",
              compared, worst, gave_way);
}
