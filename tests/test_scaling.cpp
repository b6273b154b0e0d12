// Scaling and the adaptive penalty of the per-stage build: the library's
// scaled iteration against the same library run on the problem scaled by
// hand, and the scale against the bounds it comes from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "problem_data.h"
#include "test_support.h"

#if VESK_STAGE_CACHE
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
using StateDiagonal = Eigen::DiagonalMatrix<VeskScalar, STATE_DIM>;
using InputDiagonal = Eigen::DiagonalMatrix<VeskScalar, INPUT_DIM>;

// The build's problem with bounds of uneven, non-power-of-two half-ranges
// and off-centre boxes, the last state unbounded where there are two or more
// (scale 1), the terminal box of state 0 narrower than the rest (the widest
// sets the scale), an initial state inside the box and the first state's
// reference above it so that bounds bind, and a terminal weight of the
// problem's own weights doubled. The sizes are chosen so that the polish is
// accepted within the polished rows' 3000 iterations on the 2-, 3- and
// 12-state problem files (dc_motor, dc_motor_servo, oscillating_masses):
// with more held states than the polish takes, or a start it cannot steer
// into the box, those rows would test nothing of it.
struct Fixture {
  TestRecords t;
  StateVector sx;  // the scale the library must choose, worked out here
  InputVector su;
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> QN;
};

void load_fixture(Fixture& f) {
  TestRecords& t = f.t;
  vesk_load_problem(&t.cache, &t.work);
  vesk_profile_settings(&t.settings);
  t.settings.scaling = 1;
  t.settings.adaptive_rho_interval = 0;
  t.settings.primal_tolerance = 0;  // never passes: every solve runs its cap
  t.settings.dual_tolerance = 0;
  vesk_load_reference_window(&t.work, 0);
  for (int i = 0; i < STATE_DIM; ++i) {
    const double half = 0.37 * (1.0 + std::abs(double(state_max_data[i]))) * (1.0 + 0.1 * i);
    const double centre = 0.21 * half;
    t.work.state_min.row(i).setConstant(VeskScalar(centre - half));
    t.work.state_max.row(i).setConstant(VeskScalar(centre + half));
    f.sx(i) = VeskScalar((double(t.work.state_max(i, 1)) - double(t.work.state_min(i, 1))) * 0.5);
    t.work.x(i, 0) = VeskScalar(centre + 0.1 * half);
    // The first state's reference far above its box, the others' inside:
    // bounds bind, but no more states are held than the polish takes.
    t.work.Xref.row(i).setConstant(VeskScalar(centre + (i == 0 ? 1.3 : 0.2) * half));
  }
  t.work.state_min(0, HORIZON - 1) = VeskScalar(0.8 * double(t.work.state_min(0, 1)));
  t.work.state_max(0, HORIZON - 1) = VeskScalar(0.8 * double(t.work.state_max(0, 1)));
  if (STATE_DIM >= 2) {
    t.work.state_min.row(STATE_DIM - 1).setConstant(VeskScalar(-INF));
    t.work.state_max.row(STATE_DIM - 1).setConstant(VeskScalar(INF));
    f.sx(STATE_DIM - 1) = 1;
  }
  for (int i = 0; i < INPUT_DIM; ++i) {
    const double half = 1.2 * (double(input_max_data[i]) - double(input_min_data[i])) * 0.5;
    t.work.input_min.row(i).setConstant(VeskScalar(-0.8 * half));
    t.work.input_max.row(i).setConstant(VeskScalar(1.2 * half));
    f.su(i) = VeskScalar((double(t.work.input_max(i, 0)) - double(t.work.input_min(i, 0))) * 0.5);
  }
  f.QN = (2.0 * t.work.Q.cast<double>()).asDiagonal();
}

// The same QP in the units x~ = x / sx, u~ = u / su, written out by hand:
//   A~ = Sx^-1 A Sx, B~ = Sx^-1 B Su, Q~ = Sx Q Sx, R~ = Su R Su,
//   QN~ = Sx QN Sx, bounds, references and x0 over their scales.
// Scaling stays on: the widest boxes are now of half-range 1 (scale 1, to
// rounding), and the narrower terminal box of state 0 keeps its narrowing,
// a ratio of half-widths, the same in either units.
void scale_by_hand(Fixture& g) {
  const Fixture& f = g;  // in place: each field is read before it is written
  VeskWorkspace& w = g.t.work;
  const StateDiagonal Sx(f.sx), Sx_inv(f.sx.cwiseInverse());
  const InputDiagonal Su(f.su), Su_inv(f.su.cwiseInverse());
  w.Adyn = (Sx_inv * w.Adyn * Sx).eval();
  w.Bdyn = (Sx_inv * w.Bdyn * Su).eval();
  w.Q = w.Q.cwiseProduct(f.sx).cwiseProduct(f.sx);
  w.R = w.R.cwiseProduct(f.su).cwiseProduct(f.su);
  // Full weights in scaled units: Sx Q Sx, Su R Su and Sx S Su.
  w.state_weight = (Sx * w.state_weight * Sx).eval();
  w.input_weight = (Su * w.input_weight * Su).eval();
  w.cross_weight = (Sx * w.cross_weight * Su).eval();
  w.state_min = Sx_inv * w.state_min;
  w.state_max = Sx_inv * w.state_max;
  w.input_min = Su_inv * w.input_min;
  w.input_max = Su_inv * w.input_max;
  w.Xref = Sx_inv * w.Xref;
  w.Uref = Su_inv * w.Uref;
  w.x.col(0) = Sx_inv * w.x.col(0);
  const Eigen::Matrix<double, STATE_DIM, 1> s = f.sx.cast<double>();
  g.QN = (s.asDiagonal() * g.QN * s.asDiagonal()).eval();
}

// The narrowing the fixture's bounds ask for, worked out here: the widest
// half-range over the knot's own, where the knot has a finite box.
StateTrajectory narrowing_of(const VeskWorkspace& w, const StateVector& sx) {
  StateTrajectory n = StateTrajectory::Ones();
  for (int k = 1; k < HORIZON; ++k)
    for (int i = 0; i < STATE_DIM; ++i) {
      const double half = (double(w.state_max(i, k)) - double(w.state_min(i, k))) * 0.5;
      if (std::isfinite(half)) n(i, k) = VeskScalar(double(sx(i)) / half);
    }
  return n;
}

// Relative to the field's size: the two runs round differently, and the
// iteration carries the differences along.
template <typename A, typename B>
double gap(const A& actual, const B& expected) {
  return double((actual - expected).cwiseAbs().maxCoeff()) /
         (1.0 + double(expected.cwiseAbs().maxCoeff()));
}

const double CLOSE = FLOAT_BUILD ? 2e-3 : 1e-9;

// The move below which the adaptive penalty leaves rho and the stages alone.
constexpr double ADAPTIVE_RHO_FACTOR = 1.5;

struct ScaledRun {
  const char* name;
  bool polished;
  int iterations;
  int adaptive_rho_interval;
};

// vesk_solve_mpc, or the polished solve on a factorisation computed now.
int solve(TestRecords& t, bool polished) {
  if (!polished) return vesk_solve_mpc(&t.solver);
  if (polish_factor(t) != VESK_OK) return -1;
  return vesk_solve_mpc_polished(&t.solver, &t.factor);
}

// The scaled iteration is the hand-scaled problem's iteration, unscaled:
// iterates, slacks, duals (physical y = s y~), residuals, iteration counts,
// rho and the polish's outcome, with and without the adaptive penalty.
TEST(Scaling, is_the_iteration_on_the_problem_scaled_by_hand) {
  // The adaptive rows stop while the residuals are still far above the
  // rounding: rho' follows their ratio, and a residual near rounding level
  // carries its relative error (1e-6 after 300 iterations here) into rho.
  // Where a problem's fixture converges faster than that, the row is
  // reported instead.
  const ScaledRun RUNS[] = {
      {"plain, 1 iteration", false, 1, 0},
      {"plain, 300 iterations", false, 300, 0},
      {"adaptive every 10, 60 iterations", false, 60, 10},
      {"polished, adaptive every 10", true, 3000, 10},
      {"polished", true, 3000, 0},
  };
  // The fixture must make the comparison bite: bounds bind, and the
  // adaptive rows move rho while their residuals are far above rounding.
  std::string unmet;
  for (const ScaledRun& run : RUNS) {
    SCOPED_TRACE(run.name);
    Fixture f;
    load_fixture(f);
    f.t.settings.max_iterations = run.iterations;
    f.t.settings.adaptive_rho_interval = run.adaptive_rho_interval;
    Fixture g(f);
    scale_by_hand(g);
    ASSERT_EQ(vesk_compute_stage_cache(&f.t.solver, f.QN.data()), VESK_OK);
    ASSERT_EQ(vesk_compute_stage_cache(&g.t.solver, g.QN.data()), VESK_OK);
    // The scale the library chose, and none left by hand but rounding;
    // the terminal knot of state 0 narrower in both, by the same ratio.
    EXPECT_LE(gap(f.t.cache.state_scale, f.sx), 1e-15);
    EXPECT_LE(gap(f.t.cache.input_scale, f.su), 1e-15);
    EXPECT_LE(gap(g.t.cache.state_scale, StateVector::Ones()), 4 * EPSILON);
    EXPECT_LE(gap(g.t.cache.input_penalty, InputVector::Constant(g.t.cache.rho)), 8 * EPSILON);
    const StateTrajectory narrowing = narrowing_of(f.t.work, f.sx);
    EXPECT_NE(narrowing(0, HORIZON - 1), 1) << "the fixture narrows a terminal box";
    EXPECT_LE(gap(f.t.cache.state_narrowing, narrowing), 4 * EPSILON);
    EXPECT_LE(gap(g.t.cache.state_narrowing, narrowing), 8 * EPSILON);
    EXPECT_TRUE((f.t.cache.input_narrowing.array() == 1).all());

    const int status_f = solve(f.t, run.polished);
    const int status_g = solve(g.t, run.polished);
    if (run.adaptive_rho_interval > 0 && !run.polished) {
      // Where the residuals fall to rounding level before the run ends (a
      // problem that converges at once), rho' follows the two runs' rounding
      // and nothing is left to compare.
      const VeskWorkspace& w = g.t.work;
      const double largest =
          std::max({double(w.state_primal_residual), double(w.input_primal_residual),
                    double(w.state_dual_residual), double(w.input_dual_residual)});
      if (largest < 100 * ROUNDING) {
        unmet += std::string("; ") + run.name + ": the residuals reach rounding level";
        continue;
      }
    }
    EXPECT_EQ(status_f, status_g);
    EXPECT_EQ(f.t.work.iteration, g.t.work.iteration);
    EXPECT_EQ(f.t.work.polished, g.t.work.polished);
    EXPECT_LE(std::abs(double(f.t.cache.rho) - double(g.t.cache.rho)),
              CLOSE * double(g.t.cache.rho));
    const StateDiagonal Sx(f.sx);
    const InputDiagonal Su(f.su);
    const VeskWorkspace &a = f.t.work, &b = g.t.work;
    EXPECT_LE(gap(a.x, Sx * b.x), CLOSE);
    EXPECT_LE(gap(a.u, Su * b.u), CLOSE);
    EXPECT_LE(gap(a.state_slack_new, Sx * b.state_slack_new), CLOSE);
    EXPECT_LE(gap(a.input_slack_new, Su * b.input_slack_new), CLOSE);
    EXPECT_LE(gap(a.state_slack, Sx * b.state_slack), CLOSE);
    EXPECT_LE(gap(a.state_dual, Sx * b.state_dual), CLOSE);
    EXPECT_LE(gap(a.input_dual, Su * b.input_dual), CLOSE);
    const Eigen::Vector4d residuals_a(a.state_primal_residual, a.input_primal_residual,
                                      a.state_dual_residual, a.input_dual_residual);
    const Eigen::Vector4d residuals_b(b.state_primal_residual, b.input_primal_residual,
                                      b.state_dual_residual, b.input_dual_residual);
    EXPECT_LE(gap(residuals_a, residuals_b), CLOSE);
    const Eigen::Index held = (b.input_slack_new.array() == b.input_max.array()).count() +
                              (b.input_slack_new.array() == b.input_min.array()).count() +
                              (b.state_slack_new.array() == b.state_max.array()).count() +
                              (b.state_slack_new.array() == b.state_min.array()).count();
    // Both depend on the problem the fixture starts from; the comparisons
    // above ran all the same, and the skip below says what they missed.
    if (run.iterations > 1 && held == 0) unmet += std::string("; ") + run.name + ": no bound binds";
    if (run.adaptive_rho_interval > 0 && !run.polished &&
        double(g.t.cache.rho) == double(rho_value))
      unmet += std::string("; ") + run.name + ": rho does not move";
    if (run.polished) {
      EXPECT_EQ(b.polished, 1) << b.iteration << " status " << b.status << " held " << held;
    }
  }
  if (!unmet.empty())
    GTEST_SKIP() << NOT_APPLICABLE << "the fixture built on this problem does not make the "
                 << "comparison bite (" << unmet.substr(2) << ")";
}

// Scaling off, or settings not given: every scale 1 and every penalty rho;
// switches off or boxes without a finite width give 1 as well, and a scale so
// small that rho / s^2 overflows is refused with the cache untouched.
TEST(Scaling, falls_back_to_one_and_refuses_an_overflowing_penalty) {
  struct Row {
    const char* name;
    void (*change)(Fixture&);
    bool scaled_states, scaled_inputs;
  };
  const Row ROWS[] = {
      {"scaling on", [](Fixture&) {}, true, true},
      {"scaling off", [](Fixture& f) { f.t.settings.scaling = 0; }, false, false},
      {"settings null", [](Fixture& f) { f.t.solver.settings = nullptr; }, false, false},
      {"state switch off", [](Fixture& f) { f.t.settings.state_bounds_enabled = 0; }, false, true},
      {"input switch off", [](Fixture& f) { f.t.settings.input_bounds_enabled = 0; }, true, false},
      {"no input box finite", [](Fixture& f) { f.t.work.input_max.setConstant(VeskScalar(INF)); },
       true, false},
      {"input boxes of zero width", [](Fixture& f) { f.t.work.input_max = f.t.work.input_min; },
       true, false},
  };
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    Fixture f;
    load_fixture(f);
    row.change(f);
    ASSERT_EQ(vesk_compute_stage_cache(&f.t.solver, f.QN.data()), VESK_OK);
    const VeskCache& c = f.t.cache;
    const StateVector sx = row.scaled_states ? f.sx : StateVector::Ones().eval();
    const InputVector su = row.scaled_inputs ? f.su : InputVector::Ones().eval();
    EXPECT_LE(gap(c.state_scale, sx), 1e-15);
    EXPECT_LE(gap(c.input_scale, su), 1e-15);
    // penalty = rho / s^2, computed apart.
    for (int i = 0; i < STATE_DIM; ++i)
      EXPECT_NEAR(c.state_penalty(i), c.rho / (sx(i) * sx(i)), 8 * EPSILON * c.state_penalty(i));
    for (int i = 0; i < INPUT_DIM; ++i)
      EXPECT_NEAR(c.input_penalty(i), c.rho / (su(i) * su(i)), 8 * EPSILON * c.input_penalty(i));
  }
  Fixture f;
  load_fixture(f);
  f.t.work.input_min.setConstant(0);
  f.t.work.input_max.setConstant(VeskScalar(FLOAT_BUILD ? 1e-25 : 1e-200));
  const VeskCache before = f.t.cache;
  EXPECT_EQ(vesk_compute_stage_cache(&f.t.solver, f.QN.data()), VESK_ERROR_BOUND_SCALE);
  EXPECT_EQ(vesk_update_stage_cache(&f.t.solver), VESK_ERROR_BOUND_SCALE);
  EXPECT_TRUE(same_bits(f.t.cache.stage[0].K, before.stage[0].K));
  EXPECT_TRUE(same_bits(f.t.cache.input_penalty, before.input_penalty));
}

// vesk_update_stage_cache keeps the QP: the stages it writes for the
// loaded cache's QN and terminal_linear are those vesk_compute_stage_cache
// writes from the same QN, and an adapted rho leaves QN and T as they were.
TEST(Scaling, update_keeps_the_qp_and_adaptation_rewrites_only_the_penalty) {
  Fixture f;
  load_fixture(f);
  Fixture g(f);
  ASSERT_EQ(vesk_compute_stage_cache(&f.t.solver, f.QN.data()), VESK_OK);
  g.t.cache.QN = f.QN.cast<VeskScalar>();
  g.t.cache.terminal_linear = f.QN.cast<VeskScalar>();
  ASSERT_EQ(vesk_update_stage_cache(&g.t.solver), VESK_OK);
  for (int k = 0; k < HORIZON - 1; ++k) {
    EXPECT_TRUE(same_bits(f.t.cache.stage[k].K, g.t.cache.stage[k].K)) << k;
    EXPECT_TRUE(same_bits(f.t.cache.stage[k].AmBKt, g.t.cache.stage[k].AmBKt)) << k;
  }
  f.t.settings.adaptive_rho_interval = 5;
  f.t.settings.max_iterations = 400;
  const VeskCache before = f.t.cache;
  vesk_solve_mpc(&f.t.solver);
  EXPECT_TRUE(same_bits(f.t.cache.QN, before.QN));
  EXPECT_TRUE(same_bits(f.t.cache.terminal_linear, before.terminal_linear));
  EXPECT_TRUE(same_bits(f.t.cache.state_scale, before.state_scale));
  EXPECT_TRUE(same_bits(f.t.cache.state_narrowing, before.state_narrowing));
  const double rho = f.t.cache.rho;
  EXPECT_GE(rho, 1e-6);
  EXPECT_LE(rho, 1e6);
  for (int i = 0; i < STATE_DIM; ++i)
    EXPECT_NEAR(f.t.cache.state_penalty(i), rho / (f.sx(i) * f.sx(i)),
                8 * EPSILON * f.t.cache.state_penalty(i));
  // The rewritten stages are those of the new rho from scratch.
  Fixture h(f);
  ASSERT_EQ(vesk_update_stage_cache(&h.t.solver), VESK_OK);
  for (int k = 0; k < HORIZON - 1; ++k)
    EXPECT_TRUE(same_bits(f.t.cache.stage[k].K, h.t.cache.stage[k].K)) << k;
}

// The adaptive rule against plain loops: one iteration run twice from the
// same records, without adaptation and with it at interval 1; the residuals
// of the first run's iterate, in scaled units and knot 0's state left out,
// give rho' = clamp(rho sqrt((primal / size) / (dual / multipliers))), which
// the second run must have taken when it moves rho by more than the factor
// (duals times rho / rho') and left alone otherwise. The cases start far
// from the balance on either side, and near it.
TEST(AdaptiveRho, moves_rho_as_the_rule_computed_apart_says) {
  constexpr double FACTOR = ADAPTIVE_RHO_FACTOR;
  const double RHOS[] = {1e-5, 1e-2, 1.0, 30.0, 1e4, 3e6};
  const double STEPS[] = {1e-7, 1e-3, 1.0, 1e3};  // previous to new slack, in scaled units
  int moved = 0, kept = 0;
  for (const double start : RHOS)
    for (const double step : STEPS)
      for (int scaling = 0; scaling <= 1; ++scaling) {
        SCOPED_TRACE("rho " + std::to_string(start) + ", step " + std::to_string(step) +
                     (scaling ? ", scaled" : ""));
        Fixture f;
        load_fixture(f);
        f.t.settings.scaling = scaling;
        f.t.settings.max_iterations = 1;
        f.t.cache.rho = VeskScalar(start);
        ASSERT_EQ(vesk_compute_stage_cache(&f.t.solver, f.QN.data()), VESK_OK);
        // A warm start of its own, so that duals and previous slacks are not zero.
        std::mt19937 rng(static_cast<unsigned>(start * 1000) + 7u * static_cast<unsigned>(scaling));
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (int k = 0; k < HORIZON; ++k)
          for (int i = 0; i < STATE_DIM; ++i) {
            f.t.work.state_dual(i, k) = VeskScalar(0.1 * uniform(rng) * f.t.cache.state_scale(i));
            f.t.work.state_slack(i, k) = VeskScalar(uniform(rng) * f.t.cache.state_scale(i));
          }
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int i = 0; i < INPUT_DIM; ++i) {
            f.t.work.input_dual(i, k) = VeskScalar(0.1 * uniform(rng) * f.t.cache.input_scale(i));
            f.t.work.input_slack(i, k) = VeskScalar(uniform(rng) * f.t.cache.input_scale(i));
          }
        f.t.work.state_slack_new = f.t.work.state_slack;
        f.t.work.input_slack_new = f.t.work.input_slack;
        Fixture g(f);
        g.t.settings.adaptive_rho_interval = 1;
        vesk_solve_mpc(&f.t.solver);
        // The previous slacks enter only the dual residual: g's are f's new
        // ones moved by `step`, so that the two iterations agree and the dual
        // residual is what the case asks for.
        StateTrajectory z_prev = f.t.work.state_slack_new;
        InputTrajectory v_prev = f.t.work.input_slack_new;
        for (int k = 0; k < HORIZON; ++k)
          for (int i = 0; i < STATE_DIM; ++i)
            z_prev(i, k) += VeskScalar(step * uniform(rng) * f.t.cache.state_scale(i));
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int i = 0; i < INPUT_DIM; ++i)
            v_prev(i, k) += VeskScalar(step * uniform(rng) * f.t.cache.input_scale(i));
        g.t.work.state_slack = z_prev;
        g.t.work.input_slack = v_prev;
        vesk_solve_mpc(&g.t.solver);
        const VeskWorkspace& w = f.t.work;
        const VeskCache& c = f.t.cache;
        // Scaled, the terminal knot of state 0 is in units of its own box.
        const StateTrajectory narrowing =
            scaling ? narrowing_of(w, c.state_scale) : StateTrajectory::Ones().eval();
        double primal = 0, size = 0, dual = 0, multipliers = 0;
        for (int k = 1; k < HORIZON; ++k)
          for (int i = 0; i < STATE_DIM; ++i) {
            const double s = c.state_scale(i) / double(narrowing(i, k));
            primal = std::max(primal, std::abs(double(w.x(i, k)) - w.state_slack_new(i, k)) / s);
            size = std::max({size, std::abs(double(w.x(i, k))) / s,
                             std::abs(double(w.state_slack_new(i, k))) / s});
            dual = std::max(dual, std::abs(double(w.state_slack_new(i, k)) - z_prev(i, k)) / s);
            multipliers = std::max(multipliers, std::abs(double(w.state_dual(i, k))) / s);
          }
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int i = 0; i < INPUT_DIM; ++i) {
            const double s = c.input_scale(i);
            primal = std::max(primal, std::abs(double(w.u(i, k)) - w.input_slack_new(i, k)) / s);
            size = std::max({size, std::abs(double(w.u(i, k))) / s,
                             std::abs(double(w.input_slack_new(i, k))) / s});
            dual = std::max(dual, std::abs(double(w.input_slack_new(i, k)) - v_prev(i, k)) / s);
            multipliers = std::max(multipliers, std::abs(double(w.input_dual(i, k))) / s);
          }
        const double rho = c.rho;
        const double wanted =
            std::min(1e6, std::max(1e-6, rho * std::sqrt((primal / size) / (dual / multipliers))));
        const double taken = g.t.cache.rho;
        // A residual or size of zero leaves nothing to balance.
        const bool balanced = primal > 0 && size > 0 && dual > 0 && multipliers > 0;
        const bool moves = balanced && (wanted > FACTOR * rho || wanted * FACTOR < rho);
        // Near the factor rounding may decide either way; the fixture keeps clear of it.
        ASSERT_FALSE(std::abs(wanted / rho - FACTOR) < 1e-6 ||
                     std::abs(rho / wanted - FACTOR) < 1e-6);
        if (moves) {
          ++moved;
          EXPECT_NEAR(taken, wanted, 1e-9 * wanted + 2 * EPSILON * wanted);
          const double ratio = rho / taken;
          EXPECT_LE(gap(g.t.work.state_dual, (w.state_dual * VeskScalar(ratio)).eval()), CLOSE);
          EXPECT_LE(gap(g.t.work.input_dual, (w.input_dual * VeskScalar(ratio)).eval()), CLOSE);
          for (int i = 0; i < INPUT_DIM; ++i)
            EXPECT_NEAR(g.t.cache.input_penalty(i), taken / (c.input_scale(i) * c.input_scale(i)),
                        8 * EPSILON * g.t.cache.input_penalty(i));
        } else {
          ++kept;
          EXPECT_EQ(taken, rho);
          EXPECT_TRUE(same_bits(g.t.work.state_dual, w.state_dual));
          EXPECT_TRUE(same_bits(g.t.cache.stage[0].K, c.stage[0].K));
        }
        // Everything before the rule is the same iteration.
        EXPECT_TRUE(same_bits(g.t.work.x, w.x));
        EXPECT_TRUE(same_bits(g.t.work.input_slack_new, w.input_slack_new));
      }
  EXPECT_GT(moved, 0);
  EXPECT_GT(kept, 0);
}

// A knot boxed far tighter than the element's other knots: the problem's
// own bounds, with one element's box much wider at every other knot (a
// million times for a state, a thousand for an input) and its reference far
// outside the narrow box. At the per-stage defaults (scaling, the adaptive
// penalty, tolerance 1e-3) the plain solve must return 0 inside every
// knot's box to the tolerance times that knot's own half-width, its command
// near the optimum's (the polished solve's, at 1e-9). The scale is half the
// widest box; judged and penalised in those units alone, the terminal case
// returned 0 with state 0 30 half-widths outside its box (the quadrotor: 72
// iterations, command 0.21 off on inputs of half-range 0.5).
struct NarrowKnot {
  const char* name;
  bool input;    // the narrow box is an input's, else a state's
  int knot;      // knot (interval for inputs); -1 for the last
  double wider;  // how much wider the element's other boxes are
};

TEST(Scaling, a_converged_solve_lies_inside_every_knots_own_box) {
  const NarrowKnot CASES[] = {
      {"terminal state box", false, -1, 1e6},
      {"a state box in the middle", false, HORIZON / 2, 1e6},
      {"the first input box", true, 0, 1e3},
  };
  std::string unmet;
  for (const NarrowKnot& c : CASES) {
    SCOPED_TRACE(c.name);
    TestRecords t;
    vesk_load_problem(&t.cache, &t.work);
    vesk_profile_settings(&t.settings);
    t.settings.max_iterations = 5000;
    ASSERT_EQ(vesk_load_reference_window(&t.work, 0), VESK_OK);
    VeskWorkspace& w = t.work;
    // The start of the reference, inside knot 1's box (a problem's box may
    // exclude the zero state).
    w.x.col(0) = w.state_max.col(1).cwiseMin(w.state_min.col(1).cwiseMax(w.Xref.col(0)));
    double narrow;
    if (c.input) {
      const int k = c.knot;
      narrow = 0.5 * (double(w.input_max(0, k)) - double(w.input_min(0, k))) * 1e-3;
      const double centre = 0.5 * (double(w.input_max(0, k)) + double(w.input_min(0, k)));
      w.input_min.row(0).array() = VeskScalar(centre - c.wider * narrow);
      w.input_max.row(0).array() = VeskScalar(centre + c.wider * narrow);
      w.input_min(0, k) = VeskScalar(centre - narrow);
      w.input_max(0, k) = VeskScalar(centre + narrow);
      w.Uref.row(0).setConstant(VeskScalar(centre + 1e3 * narrow));
    } else {
      // State 0 boxed at 2e-3 of its half-range around its centre (+-0.01
      // on the quadrotor's +-5), its reference 100 such widths off.
      const int k = c.knot < 0 ? HORIZON - 1 : c.knot;
      const double lower = w.state_min(0, 1), upper = w.state_max(0, 1);
      const bool boxed = std::isfinite(upper - lower);
      const double centre = boxed ? 0.5 * (lower + upper) : 0.0;
      narrow = 2e-3 * (boxed ? 0.5 * (upper - lower) : 5.0);
      w.state_min.row(0).setConstant(VeskScalar(centre - c.wider * narrow));
      w.state_max.row(0).setConstant(VeskScalar(centre + c.wider * narrow));
      w.state_min(0, k) = VeskScalar(centre - narrow);
      w.state_max(0, k) = VeskScalar(centre + narrow);
      w.Xref.row(0).setConstant(VeskScalar(centre + 100 * narrow));
      w.x(0, 0) = VeskScalar(centre);
    }
    ASSERT_EQ(vesk_update_stage_cache(&t.solver), VESK_OK);
    ASSERT_EQ(vesk_check_problem(&t.solver), VESK_OK);
    TestRecords optimum(t);
    optimum.settings.primal_tolerance = optimum.settings.dual_tolerance = VeskScalar(1e-9);
    optimum.settings.max_iterations = 20000;
    ASSERT_EQ(polish_factor(optimum), VESK_OK);
    if (vesk_solve_mpc_polished(&optimum.solver, &optimum.factor) != VESK_SOLVED ||
        optimum.work.polished != 1) {
      unmet += std::string("; ") + c.name + ": no polished optimum to compare with (the start " +
               "may lie where no input keeps the boxes)";
      continue;
    }

    const int code = vesk_solve_mpc(&t.solver);
    EXPECT_EQ(code, VESK_SOLVED) << "within " << t.settings.max_iterations << " iterations";
    if (code != VESK_SOLVED) continue;
    // Outside each knot's box by at most the tolerance of its half-width,
    // and a little rounding of the bound.
    const double tolerance = t.settings.primal_tolerance;
    double worst = 0;
    auto outside = [&](double value, double lower, double upper) {
      const double half = 0.5 * (upper - lower);
      if (!std::isfinite(half) || half <= 0) return;
      const double beyond = std::max(value - upper, lower - value);
      worst = std::max(worst, beyond / half);
    };
    for (int k = 1; k < HORIZON; ++k)
      for (int i = 0; i < STATE_DIM; ++i) outside(w.x(i, k), w.state_min(i, k), w.state_max(i, k));
    for (int k = 0; k < HORIZON - 1; ++k)
      for (int i = 0; i < INPUT_DIM; ++i) outside(w.u(i, k), w.input_min(i, k), w.input_max(i, k));
    EXPECT_LE(worst, tolerance * (1 + 1e-3)) << "after " << w.iteration << " iterations";
    // The command, in units of each input's half-range at knot 0.
    VeskScalar command[INPUT_DIM];
    vesk_first_input(&t.solver, command);
    double off = 0;
    for (int i = 0; i < INPUT_DIM; ++i) {
      const double half = 0.5 * (double(w.input_max(i, 0)) - double(w.input_min(i, 0)));
      const double unit = std::isfinite(half) && half > 0 ? half : 1.0;
      off = std::max(off, std::abs(double(command[i]) - double(optimum.work.u(i, 0))) / unit);
    }
    EXPECT_LE(off, 10 * tolerance);
    std::printf("%-26s %5d iterations, worst %.1e of a half-width outside, command %.1e off\n",
                c.name, w.iteration, worst, off);
  }
  if (!unmet.empty()) GTEST_SKIP() << NOT_APPLICABLE << unmet.substr(2);
}

}  // namespace
#endif
