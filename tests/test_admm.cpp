// The phases against plain loops over the same equations, their properties,
// and the profiling solve call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "admm_internal.h"
#include "test_support.h"

namespace {

// State fields have N columns, one per knot, and input fields N - 1, one per interval between
// knots. That is why the loops below end at N for x, q, p and the state slacks but at N - 1 for u,
// r, d and the input slacks.
constexpr int N = HORIZON;
constexpr int NX = STATE_DIM;
constexpr int NU = INPUT_DIM;
constexpr VeskScalar INF = std::numeric_limits<VeskScalar>::infinity();
const VeskScalar NaN = std::numeric_limits<VeskScalar>::quiet_NaN();

// ---- Plain-loop oracles, one index at a time -------------------------------

// Stage k's matrices: random and different at every stage with the per-stage
// cache, so that a stage taken one off shows.
#if VESK_STAGE_CACHE
const VeskStage& stage_of(const VeskCache& c, int k) { return c.stage[k]; }
const Eigen::Matrix<VeskScalar, NX, NX>& terminal_of(const VeskCache& c) {
  return c.terminal_linear;
}
#else
// Gives the stationary matrices the member names of a per-stage record, so that the oracles are
// written once for both builds. The members are references into the cache, which therefore has to
// outlive the view.
struct StationaryStage {
  const Eigen::Matrix<VeskScalar, NU, NX>& K;
  const Eigen::Matrix<VeskScalar, NU, NU>& Quu_inv;
  const Eigen::Matrix<VeskScalar, NX, NX>& AmBKt;
};
// The stage index is ignored: in this build all stages share the same three matrices.
StationaryStage stage_of(const VeskCache& c, int) { return {c.Kinf, c.Quu_inv, c.AmBKt}; }
const Eigen::Matrix<VeskScalar, NX, NX>& terminal_of(const VeskCache& c) { return c.Pinf; }
#endif

// Riccati gradient recursion from the last interval back to the first: d_k = Quu_inv (B' p_{k+1} +
// r_k), then p_k = q_k + AmBKt p_{k+1} - K' r_k. The last column of p is an input here and has to
// be set beforehand; q and r are read but not changed.
void backward_oracle(const VeskCache& cache, VeskWorkspace& w) {
  for (int k = N - 2; k >= 0; --k) {
    const auto c = stage_of(cache, k);
    // The sums accumulate in double whatever VeskScalar is, so in a float build d and p can differ
    // from the phase's result in the last digits. PHASES lists them as rounded for that reason.
    double s[NU];
    for (int a = 0; a < NU; ++a) {
      double sum = 0.0;
      for (int i = 0; i < NX; ++i) sum += w.Bdyn(i, a) * w.p(i, k + 1);
      s[a] = sum + w.r(a, k);
    }
    for (int a = 0; a < NU; ++a) {
      double sum = 0.0;
      for (int b = 0; b < NU; ++b) sum += c.Quu_inv(a, b) * s[b];
      w.d(a, k) = sum;
    }
    double next[NX];
    for (int i = 0; i < NX; ++i) {
      double propagated = 0.0;
      for (int j = 0; j < NX; ++j) propagated += c.AmBKt(i, j) * w.p(j, k + 1);
      double feedback = 0.0;
      // Indexed (a, i) with the sum over a, this is the transpose of K times r, not K times a
      // state as in the forward pass.
      for (int a = 0; a < NU; ++a) feedback += c.K(a, i) * w.r(a, k);
      next[i] = (w.q(i, k) + propagated) - feedback;
    }
    for (int i = 0; i < NX; ++i) w.p(i, k) = next[i];
  }
}

// Rolls the model out from the given x(:,0): u_i = -K x_i - d_i, then x_{i+1} = A x_i + B u_i. It
// reads d, so after a change of the linear cost the backward recursion has to run first.
void forward_oracle(const VeskCache& cache, VeskWorkspace& w) {
  for (int i = 0; i < N - 1; ++i) {
    const auto c = stage_of(cache, i);
    for (int a = 0; a < NU; ++a) {
      double feedback = 0.0;
      for (int j = 0; j < NX; ++j) feedback += c.K(a, j) * w.x(j, i);
      w.u(a, i) = -feedback - w.d(a, i);
    }
    // This loop has to follow the one above, because the next state uses the input just computed
    // for the same interval.
    for (int row = 0; row < NX; ++row) {
      double drift = 0.0;
      for (int j = 0; j < NX; ++j) drift += w.Adyn(row, j) * w.x(j, i);
      double input = 0.0;
      for (int a = 0; a < NU; ++a) input += w.Bdyn(row, a) * w.u(a, i);
      w.x(row, i + 1) = drift + input;
    }
  }
}

// Each element's penalty at knot (interval) k: rho, or with the per-stage
// cache the element's times the knot's narrowing squared.
double state_penalty_oracle(const VeskCache& c, int i, int k) {
#if VESK_STAGE_CACHE
  // The square is formed in VeskScalar, and callers cast the result back to it, so that slack and
  // linear cost can be compared exactly. Penalty 2 with narrowing 3 gives 2 * 9 = 18.
  const VeskScalar n = c.state_narrowing(i, k);
  return c.state_penalty(i) * (n * n);
#else
  (void)i, (void)k;
  return c.rho;
#endif
}

// An input's is the element's at every interval.
double input_penalty_oracle(const VeskCache& c, int i, int) {
#if VESK_STAGE_CACHE
  // The interval's input narrowing is left out on purpose: vary_penalties fills it with values
  // other than 1, so a phase that multiplied it in would disagree with this oracle.
  return c.input_penalty(i);
#else
  (void)i;
  return c.rho;
#endif
}

// max(a, b) is b only when a < b; min(a, b) is b only when b < a. The bound is a.
double clip(double lower, double upper, double value) {
  // The lower bound is applied first and the upper one last, so crossed bounds end at the upper:
  // bounds 1 and -1 with value 0 give raised = 1, then -1. A NaN fails the first comparison and
  // becomes the lower bound. On a tie the bound is returned, which decides the sign of a zero.
  const double raised = lower < value ? value : lower;
  return raised < upper ? raised : upper;
}

// Columns from `first` on are clipped; the state slack starts at knot 1,
// since knot 0's state is given.
template <typename M>
void slack_oracle(bool clipped, int first, const M& primal, const M& dual, const M& lower,
                  const M& upper, M& slack) {
  for (int j = 0; j < slack.cols(); ++j)
    for (int i = 0; i < slack.rows(); ++i) {
      // The sum is stored before it is clipped, so it is rounded to VeskScalar once. Passing it
      // through clip's double arguments and back changes nothing, which keeps the result fit for
      // an exact comparison.
      slack(i, j) = primal(i, j) + dual(i, j);
      if (clipped && j >= first) slack(i, j) = clip(lower(i, j), upper(i, j), slack(i, j));
    }
}

// A soft state element (weight w) moves toward its box by at most
// t = w / penalty, its knot's.
void slack_oracle(const VeskSettings& s, const VeskCache& c, VeskWorkspace& w) {
  // Both fields are first projected as if all boxes were hard; the loop below then replaces the
  // state elements that have a weight and lie outside their box.
  slack_oracle(s.input_bounds_enabled != 0, 0, w.u, w.input_dual, w.input_min, w.input_max,
               w.input_slack_new);
  slack_oracle(s.state_bounds_enabled != 0, 1, w.x, w.state_dual, w.state_min, w.state_max,
               w.state_slack_new);
  if (s.state_bounds_enabled == 0) return;
  for (int k = 1; k < N; ++k)
    for (int i = 0; i < NX; ++i) {
      const VeskScalar weight = w.state_bound_weight(i);
      // Weight zero means a hard box, whose clipped value from above stands.
      if (weight == 0) continue;
      // The step toward the box is capped at t. With weight 1 and penalty 2, t is 0.5: against an
      // upper bound of 1, a sum of 1.2 lands on the bound (0.7 is below it), while a sum of 3
      // moves only to 2.5 and stays outside.
      const VeskScalar t = weight / VeskScalar(state_penalty_oracle(c, i, k));
      const VeskScalar v = w.x(i, k) + w.state_dual(i, k);
      // A sum inside the box, or a NaN, fails both comparisons and keeps what the hard projection
      // left.
      if (v > w.state_max(i, k)) {
        w.state_slack_new(i, k) = std::max(w.state_max(i, k), VeskScalar(v - t));
      } else if (v < w.state_min(i, k)) {
        w.state_slack_new(i, k) = std::min(w.state_min(i, k), VeskScalar(v + t));
      }
    }
}

// Adds primal minus new slack to the running dual, so the slack step has to come before it. The
// dual and the primal are added first and the slack is subtracted last; another grouping could
// round differently, and the duals are compared without a rounding allowance.
void dual_oracle(VeskWorkspace& w) {
  for (int j = 0; j < N - 1; ++j)
    for (int i = 0; i < NU; ++i)
      w.input_dual(i, j) = (w.input_dual(i, j) + w.u(i, j)) - w.input_slack_new(i, j);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < NX; ++i)
      w.state_dual(i, j) = (w.state_dual(i, j) + w.x(i, j)) - w.state_slack_new(i, j);
}

// Rebuilds r, q and the last column of p from the new slacks, the duals and the references. The
// earlier columns of p are left alone, since they belong to the backward recursion.
void linear_cost_oracle(const VeskCache& c, VeskWorkspace& w) {
  for (int j = 0; j < N - 1; ++j)
    for (int i = 0; i < NU; ++i) {
      // The penalty is cast back to VeskScalar before the product, and the reference term is
      // subtracted in a statement of its own. Both keep the intermediate rounding in VeskScalar,
      // which matters because r and q are not among the rounded fields.
      w.r(i, j) = VeskScalar(-input_penalty_oracle(c, i, j)) *
                  (w.input_slack_new(i, j) - w.input_dual(i, j));
      w.r(i, j) = w.r(i, j) - w.Uref(i, j) * w.R(i);
    }
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < NX; ++i) {
      w.q(i, j) = -(w.Xref(i, j) * w.Q(i));
      w.q(i, j) = w.q(i, j) - VeskScalar(state_penalty_oracle(c, i, j)) *
                                  (w.state_slack_new(i, j) - w.state_dual(i, j));
    }
  for (int j = 0; j < NX; ++j) {
    double sum = 0.0;
    // The sum runs over the row index, so this is the transpose of the terminal matrix times the
    // last reference. On random records the matrix need not be symmetric, and a plain product
    // would then give a different p.
    for (int i = 0; i < NX; ++i) sum += w.Xref(i, N - 1) * terminal_of(c)(i, j);
    w.p(j, N - 1) = -sum;
    // The terminal cost-to-go carries the penalty term of knot N - 1, the same one that went into
    // q there, because the backward recursion starts from p and does not read the last column of
    // q.
    w.p(j, N - 1) = w.p(j, N - 1) - VeskScalar(state_penalty_oracle(c, j, N - 1)) *
                                        (w.state_slack_new(j, N - 1) - w.state_dual(j, N - 1));
  }
}

// ---- Each phase against its oracle ----------------------------------------

struct PhaseCase {
  const char* name;
  // The phase runs on one copy of the records through its solver bundle and the oracle on another,
  // both from the same starting values.
  void (*phase)(VeskSolver*);
  void (*oracle)(TestRecords&);
  // The order of summation affects the last digits of such products, so these fields need an
  // allowance. An empty set, as for the slack and dual steps, asks for none.
  std::set<std::string> rounded;  // fields that come out of matrix-vector products
};

const PhaseCase PHASES[] = {
    {"backward_pass_grad",
     backward_pass_grad,
     [](TestRecords& t) { backward_oracle(t.cache, t.work); },
     {"d", "p"}},
    {"forward_pass",
     forward_pass,
     [](TestRecords& t) { forward_oracle(t.cache, t.work); },
     {"u", "x"}},
    {"update_primal",
     update_primal,
     [](TestRecords& t) {
       // The order is fixed: the forward roll-out reads the d that the backward recursion has just
       // written.
       backward_oracle(t.cache, t.work);
       forward_oracle(t.cache, t.work);
     },
     {"d", "p", "u", "x"}},
    {"update_slack",
     update_slack,
     [](TestRecords& t) { slack_oracle(t.settings, t.cache, t.work); },
     {}},
    {"update_dual", update_dual, [](TestRecords& t) { dual_oracle(t.work); }, {}},
    {"update_linear_cost",
     update_linear_cost,
     [](TestRecords& t) { linear_cost_oracle(t.cache, t.work); },
     {"p"}},
};

// Seeds 7 and on, with the per-stage cache: penalties of their own per
// element, knots narrower than the element's widest box, and soft boxes
// on some states, so that a penalty taken from the wrong knot shows.
void vary_penalties(TestRecords& t, unsigned seed) {
#if VESK_STAGE_CACHE
  std::mt19937 rng(seed + 1000);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  VeskCache& c = t.cache;
  // Penalties fall in [0.2, 4.2), so none is zero and the division by the penalty in the soft-box
  // step is defined.
  for (int i = 0; i < NX; ++i) c.state_penalty(i) = VeskScalar(0.2 + 4 * unit(rng));
  for (int i = 0; i < NU; ++i) c.input_penalty(i) = VeskScalar(0.2 + 4 * unit(rng));
  // Starts at knot 1, as the state box does. About seven knots in ten keep a narrowing of exactly
  // 1 and the rest get a value in [1, 31), so neighbouring knots usually differ.
  for (int k = 1; k < N; ++k)
    for (int i = 0; i < NX; ++i)
      c.state_narrowing(i, k) = VeskScalar(unit(rng) < 0.7 ? 1.0 : 1.0 + 30 * unit(rng));
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i)
      c.input_narrowing(i, k) = VeskScalar(unit(rng) < 0.7 ? 1.0 : 1.0 + 30 * unit(rng));
  // With 12 states, numbers 1, 4, 7 and 10 get a soft box and the others weight zero, so both
  // branches of the slack step are met in one workspace.
  for (int i = 0; i < NX; ++i)
    t.work.state_bound_weight(i) = VeskScalar(i % 3 == 1 ? unit(rng) : 0);
#else
  (void)t, (void)seed;
#endif
}

TEST(Phases, match_plain_loops_on_random_workspaces_and_touch_nothing_else) {
  // Seeds 7 to 9 exist only in the per-stage build, where vary_penalties has fields to change;
  // elsewhere it does nothing and they would add no new kind of case.
  const unsigned seeds = VESK_STAGE_CACHE ? 9 : 6;
  for (const PhaseCase& phase : PHASES) {
    for (unsigned seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(std::string(phase.name) + ", seed " + std::to_string(seed));
      TestRecords actual;
      fill_random(actual, seed);
      if (seed > 6) vary_penalties(actual, seed);
      // The copy has to be taken after all the filling, so that the two sides start equal. The
      // whole workspace is compared afterwards, so a phase that writes a field its oracle does not
      // is caught too.
      TestRecords expected(actual);
      phase.phase(&actual.solver);
      phase.oracle(expected);
      expect_workspace(actual.work, expected.work, phase.rounded);
    }
  }
}

// The last column of p starts the backward recursion and x(:,0) starts the forward one, so both
// are inputs that the primal step must preserve. Since it also leaves q and r alone, a second run
// sees the same inputs and has to give the same d, p, u and x.
TEST(Phases, primal_keeps_initial_state_and_terminal_cost_to_go_and_repeats_exactly) {
  TestRecords t;
  fill_random(t, 11);
  const StateVector x0 = t.work.x.col(0);
  const StateVector p9 = t.work.p.col(N - 1);
  update_primal(&t.solver);
  EXPECT_TRUE(same_bits(StateVector(t.work.x.col(0)), x0));
  EXPECT_TRUE(same_bits(StateVector(t.work.p.col(N - 1)), p9));
  const TestRecords once(t);
  update_primal(&t.solver);
  expect_workspace(t.work, once.work);
}

// The slack depends on the primal and the dual, and the linear cost on slacks, duals and
// references. Neither phase writes what it reads, so a second call must change nothing.
TEST(Phases, slack_and_linear_cost_overwrite_rather_than_accumulate) {
  for (auto phase : {update_slack, update_linear_cost}) {
    TestRecords t;
    fill_random(t, 12);
    phase(&t.solver);
    const TestRecords once(t);
    phase(&t.solver);
    expect_workspace(t.work, once.work);
  }
}

// Unlike the slack and linear-cost steps, this one accumulates, so the number of calls shows in
// the result. Three calls are held against three oracle steps; a call that added its difference
// twice or not at all would drift away.
TEST(Phases, dual_update_adds_its_difference_once_per_call) {
  TestRecords t;
  fill_random(t, 13);
  TestRecords expected(t);
  for (int n = 0; n < 3; ++n) {
    update_dual(&t.solver);
    dual_oracle(expected.work);
  }
  expect_workspace(t.work, expected.work);
}

// R enters the iteration only through the input reference's linear cost.
TEST(Phases, input_weight_changes_no_output_without_an_input_reference) {
  TestRecords a;
  fill_random(a, 14);
  a.work.Uref.setZero();
  // The phases below run through both bundles, so the copy's solver has to point at the copy's own
  // records and not at those of a.
  TestRecords b(a);
  b.work.R.setConstant(1e6);
  // The linear cost comes first because that is where R could enter; the phases after it would
  // carry a difference in r on to d, p, u, x, the slacks and the duals.
  for (auto phase : {update_linear_cost, update_primal, update_slack, update_dual}) {
    phase(&a.solver);
    phase(&b.solver);
  }
  // R is itself a workspace field, so it is put back before the whole workspaces are compared.
  b.work.R = a.work.R;
  expect_workspace(a.work, b.work);
}

// ---- The box projection ----------------------------------------------------

struct ProjectionRow {
  const char* name;
  // The last member is the expected result with the switch on. With the switch off the slack is
  // expected to be the plain sum of primal and dual.
  VeskScalar lower, upper, value, clipped;
};

// The expected values follow the rule in clip. For a value of +0 with bounds -1 and -0: -1 < 0
// keeps the value, then 0 < -0 is false, so the upper bound -0 is returned. Writing the clip with
// its comparisons turned round would change such rows while passing the ordinary ones.
const ProjectionRow PROJECTION[] = {
    {"inside", -1.0, 1.0, 0.25, 0.25},
    {"below", -1.0, 1.0, -3.0, -1.0},
    {"above", -1.0, 1.0, 3.0, 1.0},
    {"on the lower bound", -1.0, 1.0, -1.0, -1.0},
    {"on the upper bound", -1.0, 1.0, 1.0, 1.0},
    {"equal bounds", 0.5, 0.5, 0.125, 0.5},
    {"crossed bounds, value between", 1.0, -1.0, 0.0, -1.0},
    {"crossed bounds, value above both", 1.0, -1.0, 4.0, -1.0},
    {"NaN becomes the lower bound", -1.0, 1.0, NaN, -1.0},
    {"NaN with crossed bounds", 1.0, -1.0, NaN, -1.0},
    {"+inf", -1.0, 1.0, INF, 1.0},
    {"-inf", -1.0, 1.0, -INF, -1.0},
    {"infinite bounds", -INF, INF, 0.75, 0.75},
    {"NaN with infinite bounds", -INF, INF, NaN, -INF},
    {"-0 against a +0 lower bound keeps the bound", 0.0, 1.0, -0.0, 0.0},
    {"+0 against a -0 upper bound keeps the bound", -1.0, -0.0, 0.0, -0.0},
};
constexpr int PROJECTION_ROWS = sizeof(PROJECTION) / sizeof(PROJECTION[0]);

// Row n of the table goes into element n (column-major) of each slack, and
// the rest of the elements repeat the table.
template <typename M>
void lay_out_projection_rows(M& primal, M& dual, M& lower, M& upper) {
  // With zero duals, each element's slack is decided by its own table row alone.
  dual.setZero();
  for (int e = 0; e < primal.size(); ++e) {
    const ProjectionRow& row = PROJECTION[e % PROJECTION_ROWS];
    primal(e) = row.value;
    lower(e) = row.lower;
    upper(e) = row.upper;
  }
}

// Elements before `first_clipped` (knot 0 of the state slack) are the plain
// sum however the switch stands.
template <typename M>
void expect_projection(const M& slack, const M& primal, const M& dual, bool clipped,
                       int first_clipped) {
  for (int e = 0; e < slack.size(); ++e) {
    const ProjectionRow& row = PROJECTION[e % PROJECTION_ROWS];
    SCOPED_TRACE(row.name);
    const bool clips = clipped && e >= first_clipped;
    // The table holds NaNs and signed zeros, for which == is no use: it rejects a NaN that matches
    // and takes -0 for +0.
    EXPECT_TRUE(same_bits(slack(e), clips ? row.clipped : primal(e) + dual(e)))
        << "element " << e << " holds " << slack(e);
  }
}

TEST(Projection, clips_each_element_by_the_bound_first_rule_under_each_switch) {
  // The values -7, 2, 3 and -1 check that a nonzero switch of either sign counts as on, and the
  // unequal pairs that each switch acts on its own field only.
  const std::int32_t switches[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {-7, 0}, {0, 2}, {3, -1}};
  for (const auto& pair : switches) {
    SCOPED_TRACE("input switch " + std::to_string(pair[0]) + ", state switch " +
                 std::to_string(pair[1]));
    TestRecords t;
    fill_random(t, 21);
    t.settings.input_bounds_enabled = pair[0];
    t.settings.state_bounds_enabled = pair[1];
    VeskWorkspace& w = t.work;
    lay_out_projection_rows(w.u, w.input_dual, w.input_min, w.input_max);
    lay_out_projection_rows(w.x, w.state_dual, w.state_min, w.state_max);
    update_slack(&t.solver);
    expect_projection(w.input_slack_new, w.u, w.input_dual, pair[0] != 0, 0);
    // Knot 0's state is given: never clipped.
    expect_projection(w.state_slack_new, w.x, w.state_dual, pair[1] != 0, NX);
  }
}

// ---- Termination test ------------------------------------------------------

// Zero trajectories, costs, slacks and duals with random model and bounds,
// tolerances 1e-3, rho 5: every phase keeps the zeros and the test passes.
TestRecords quiet_records() {
  TestRecords t;
  fill_random(t, 31);
  VeskWorkspace& w = t.work;
  // Xref is zeroed along with the trajectories because update_linear_cost would otherwise turn it
  // into nonzero q and p.
  for (auto* m : {&w.x, &w.q, &w.p, &w.state_slack, &w.state_slack_new, &w.state_dual, &w.Xref})
    m->setZero();
  for (auto* m : {&w.u, &w.r, &w.d, &w.input_slack, &w.input_slack_new, &w.input_dual})
    m->setZero();
  // A known rho lets the tests state dual residuals outright, such as 5 * 0.25 = 1.25.
  t.cache.rho = 5.0;
  return t;
}

struct ResidualRow {
  const char* name;
  // Changes a little in otherwise passing records, so that the verdict can be put down to that
  // change.
  void (*perturb)(TestRecords&);
  bool passes;
};

// The comparison is strict: a residual equal to its tolerance fails. The new slacks start at zero,
// so a value planted in x or u is itself the primal difference, and one planted in the previous
// slack is the dual difference before rho multiplies it.
const ResidualRow RESIDUALS[] = {
    {"all zero", [](TestRecords&) {}, true},
    {"state primal just below", [](TestRecords& t) { at(t.work.x, 5, 3) = 0.000999; }, true},
    {"state primal at tolerance", [](TestRecords& t) { at(t.work.x, 5, 3) = 0.001; }, false},
    {"input primal at tolerance", [](TestRecords& t) { at(t.work.input_slack_new, 2, 8) = -0.001; },
     false},
    {"state dual at tolerance",
     [](TestRecords& t) {
       at(t.work.state_slack, 11, 9) = 0.0002;
       // The tolerance is computed as the same product the residual should be, 5 * 0.0002, so the
       // two are equal whatever the rounding. A literal 0.001 could end up a digit to either side.
       t.settings.dual_tolerance = t.cache.rho * at(t.work.state_slack, 11, 9);
     },
     false},
    {"input dual just below",
     [](TestRecords& t) {
       at(t.work.input_slack, 0, 0) = 0.0002;
       // Raises the tolerance slightly above the residual, by a few rounding steps, so that the
       // strict comparison passes by the narrowest margin.
       t.settings.dual_tolerance = t.cache.rho * at(t.work.input_slack, 0, 0) * (1 + 4 * EPSILON);
     },
     true},
    {"input dual at tolerance",
     [](TestRecords& t) {
       at(t.work.input_slack, 0, 0) = 0.0002;
       t.settings.dual_tolerance = t.cache.rho * at(t.work.input_slack, 0, 0);
     },
     false},
    {"NaN in x", [](TestRecords& t) { at(t.work.x, 7, 2) = NaN; }, false},
    {"NaN in the previous state slack", [](TestRecords& t) { at(t.work.state_slack, 0, 0) = NaN; },
     false},
    {"NaN in u", [](TestRecords& t) { at(t.work.u, 3, 4) = NaN; }, false},
    {"NaN in the new input slack", [](TestRecords& t) { at(t.work.input_slack_new, 1, 6) = NaN; },
     false},
};

TEST(Termination, passes_only_when_every_residual_is_strictly_below_its_tolerance) {
  for (const ResidualRow& row : RESIDUALS) {
    SCOPED_TRACE(row.name);
    TestRecords t = quiet_records();
    row.perturb(t);
    EXPECT_EQ(residuals_pass(&t.solver), row.passes);
  }
}

TEST(Termination, a_NaN_in_any_difference_makes_that_residual_NaN) {
  // Every position, since a vectorised reduction treats lanes differently.
  for (int e = 0; e < NX * N; ++e) {
    TestRecords t = quiet_records();
    // The new state slack enters both the primal difference (against x) and the dual one (against
    // the previous slack), so a single NaN has to show in both residuals.
    t.work.state_slack_new(e) = NaN;
    EXPECT_FALSE(residuals_pass(&t.solver));
    EXPECT_TRUE(std::isnan(t.work.state_primal_residual)) << e;
    EXPECT_TRUE(std::isnan(t.work.state_dual_residual)) << e;
  }
  for (int e = 0; e < NU * (N - 1); ++e) {
    TestRecords t = quiet_records();
    // The previous input slack enters only the dual difference, so the primal residual has to stay
    // exactly zero.
    t.work.input_slack(e) = NaN;
    EXPECT_FALSE(residuals_pass(&t.solver));
    EXPECT_TRUE(std::isnan(t.work.input_dual_residual)) << e;
    EXPECT_EQ(t.work.input_primal_residual, 0.0);
  }
}

TEST(Termination, residuals_are_the_largest_absolute_differences) {
  TestRecords t = quiet_records();
  // One value is planted per residual against zero new slacks, two of them negative to show that
  // magnitudes are compared: -0.5 gives 0.5, and -2 gives 5 * 2 = 10.
  at(t.work.x, 4, 6) = -0.5;
  at(t.work.state_slack, 9, 1) = 0.25;
  at(t.work.u, 1, 2) = 0.125;
  at(t.work.input_slack, 3, 7) = -2.0;
  EXPECT_FALSE(residuals_pass(&t.solver));
  EXPECT_EQ(t.work.state_primal_residual, 0.5);
  EXPECT_EQ(t.work.state_dual_residual, 5.0 * 0.25);
  EXPECT_EQ(t.work.input_primal_residual, 0.125);
  EXPECT_EQ(t.work.input_dual_residual, 5.0 * 2.0);
}

#if VESK_STAGE_CACHE
// With scaling each difference is read in its knot's units, x n / s: a knot
// narrower than the element's widest box (narrowing n) counts n times
// more, the others as the scale alone says; an input's dual residual is in
// the units of its penalty, the element's. Powers of two, so that every
// expected value is exact.
TEST(Termination, each_difference_is_read_in_its_knots_units) {
  TestRecords t = quiet_records();
  t.cache.state_scale.setConstant(4);
  t.cache.input_scale.setConstant(2);
  t.cache.state_narrowing(0, N - 1) = 8;  // knot N-1 boxed 8 times tighter
  t.cache.input_narrowing(0, 0) = 16;
  t.work.x(0, N - 1) = 0.5;              // 0.5 * 8 / 4 = 1
  t.work.u(0, 0) = 0.25;                 // 0.25 * 16 / 2 = 2
  t.work.state_slack(0, N - 1) = 0.125;  // 5 * 0.125 * 8 / 4 = 1.25
  t.work.input_slack(0, 0) = -0.25;      // 5 * 0.25 / 2 = 0.625, not times 16
  double input_dual = 0.625;
  // With two knots, knot 1 is also knot N - 1 and interval N - 2 is also interval 0, so these
  // assignments would overwrite the values planted above. With three or more, the two primal
  // values stay below the maxima already set (0.5 against 1 and 2), while the input slack raises
  // the input dual residual from 0.625 to 1.25.
  if (N >= 3) {
    // At knots of the widest box, over the scale alone.
    t.work.x(0, 1) = 2;                  // 2 / 4 = 0.5
    t.work.u(0, N - 2) = 1;              // 1 / 2 = 0.5
    t.work.input_slack(0, N - 2) = 0.5;  // 5 * 0.5 / 2 = 1.25
    input_dual = 1.25;
  }
  EXPECT_FALSE(residuals_pass(&t.solver));
  EXPECT_EQ(t.work.state_primal_residual, 1.0);
  EXPECT_EQ(t.work.input_primal_residual, 2.0);
  EXPECT_EQ(t.work.state_dual_residual, 1.25);
  EXPECT_EQ(t.work.input_dual_residual, input_dual);
}

// The four residuals against plain loops on random records, with a scale
// and narrowing of every element's own, to the bit: the maxima are exact,
// so the order the test visits the knots in cannot show.
TEST(Termination, scaled_residuals_match_plain_loops_on_random_records) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    TestRecords t;
    fill_random(t, seed);
    vary_penalties(t, seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < NX; ++i) t.cache.state_scale(i) = VeskScalar(0.1 + 10 * unit(rng));
    for (int i = 0; i < NU; ++i) t.cache.input_scale(i) = VeskScalar(0.1 + 10 * unit(rng));
    const VeskCache& c = t.cache;
    const VeskWorkspace& w = t.work;
    VeskScalar expected[4] = {0, 0, 0, 0};  // state primal, state dual, input primal, input dual
    auto largest = [](VeskScalar& m, VeskScalar v) { m = std::max(m, std::abs(v)); };
    for (int k = 0; k < N; ++k)
      for (int i = 0; i < NX; ++i) {
        // The grouping counts: the reciprocal of the scale is multiplied by the narrowing first,
        // and the product then by the difference. Dividing by the scale at the end could change
        // the last bit and fail the exact comparison below.
        const VeskScalar units = (VeskScalar(1) / c.state_scale(i)) * c.state_narrowing(i, k);
        largest(expected[0], units * (w.x(i, k) - w.state_slack_new(i, k)));
        largest(expected[1], units * (w.state_slack(i, k) - w.state_slack_new(i, k)));
      }
    for (int k = 0; k < N - 1; ++k)
      for (int i = 0; i < NU; ++i) {
        const VeskScalar unit_i = VeskScalar(1) / c.input_scale(i);
        largest(expected[2],
                (unit_i * c.input_narrowing(i, k)) * (w.u(i, k) - w.input_slack_new(i, k)));
        // No input narrowing here, unlike the primal line above.
        largest(expected[3], unit_i * (w.input_slack(i, k) - w.input_slack_new(i, k)));
      }
    // The verdict is ignored because random records may pass or fail; the call is made for the
    // four residual fields it writes.
    residuals_pass(&t.solver);
    EXPECT_TRUE(same_bits(w.state_primal_residual, expected[0]));
    // Rho multiplies the finished maximum once rather than each difference, as the oracle must for
    // its rounding to match.
    EXPECT_TRUE(same_bits(w.state_dual_residual, c.rho * expected[1]));
    EXPECT_TRUE(same_bits(w.input_primal_residual, expected[2]));
    EXPECT_TRUE(same_bits(w.input_dual_residual, c.rho * expected[3]));
  }
}
#endif

TEST(Termination, gate_runs_on_multiples_and_treats_an_interval_below_one_as_one) {
  struct Row {
    std::int32_t interval, iteration;
    bool due;
  };
  // An interval below one behaves as one, so iteration 1 is due for 0, for -3 and for the smallest
  // 32-bit integer, whose negation would overflow. With interval 3, iteration 7 leaves remainder 1
  // and is not due.
  const Row rows[] = {{1, 1, true},
                      {2, 1, false},
                      {2, 2, true},
                      {3, 7, false},
                      {0, 1, true},
                      {-3, 1, true},
                      {std::numeric_limits<std::int32_t>::min(), 1, true}};
  for (const Row& row : rows) {
    VeskSettings settings{};
    settings.check_interval = row.interval;
    EXPECT_EQ(termination_test_due(settings, row.iteration), row.due)
        << row.interval << " " << row.iteration;
  }
}

// ---- The profiling solve call ---------------------------------------------

struct SolveOutput {
  int result;
  double times[4];
  std::string stdout_text;
};

SolveOutput run_solve(TestRecords& t) {
  SolveOutput out{};
  // Starting from NaN exposes a time that the call leaves unwritten or merely adds to, since it
  // would then fail the finite check in expect_call_basics.
  for (double& time : out.times) time = NaN;
  testing::internal::CaptureStdout();
  out.result = vesk_solve(&t.solver, &out.times[0], &out.times[1], &out.times[2], &out.times[3]);
  out.stdout_text = testing::internal::GetCapturedStdout();
  return out;
}

// What one call must leave in the phase outputs: the documented number of
// repetitions of each phase, one group after the other.
void repeat_phases(TestRecords& t) {
  // The groups are not interleaved. All primal repetitions see the same linear cost and all slack
  // repetitions the same primal, so these settle after the first one, while the dual group adds
  // the same difference a thousand times.
  for (int n = 0; n < 1000; ++n) update_primal(&t.solver);
  for (int n = 0; n < 1000; ++n) update_slack(&t.solver);
  for (int n = 0; n < 1000; ++n) update_dual(&t.solver);
  // This group alone follows max_iterations; at 0 it does not run, and r, q and the last column of
  // p keep what they held before the call.
  for (int n = 0; n < t.settings.max_iterations; ++n) update_linear_cost(&t.solver);
}

void expect_call_basics(const SolveOutput& out) {
  EXPECT_EQ(out.stdout_text, "\n");
  for (double time : out.times) {
    EXPECT_TRUE(std::isfinite(time));
    EXPECT_GE(time, 0.0);
  }
}

TEST(Solve, passing_test_returns_zero_and_keeps_the_previous_slacks) {
  TestRecords t = quiet_records();
  // Previous slacks a little off: the dual residuals stay below 1e-3.
  t.work.state_slack.setConstant(1e-5);
  // The dual residuals become 5 * 1e-5 = 5e-5, nonzero but under the tolerance. The slacks are
  // thus distinguishable from the new ones, and a call that rolled them forward on success would
  // be seen.
  t.work.input_slack.setConstant(-1e-5);
  const TestRecords before(t);
  const SolveOutput out = run_solve(t);
  expect_call_basics(out);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(t.work.status, STATUS_CONVERGED);
  EXPECT_EQ(t.work.iteration, 1);
  EXPECT_TRUE(same_bits(t.work.state_slack, before.work.state_slack));
  EXPECT_TRUE(same_bits(t.work.input_slack, before.work.input_slack));
  EXPECT_EQ(t.work.state_primal_residual, 0.0);
  // The product is formed in VeskScalar so that it rounds as the solver's does; computed in double
  // it could differ in a float build.
  EXPECT_EQ(t.work.state_dual_residual, VeskScalar(5.0) * VeskScalar(1e-5));
  EXPECT_EQ(t.work.input_dual_residual, VeskScalar(5.0) * VeskScalar(1e-5));
}

struct OutcomeRow {
  const char* name;
  std::int32_t check_interval;
  std::int32_t max_iterations;
  bool test_runs;
};

// The call tests at iteration 1, so intervals 2 and 5 skip the test while 0 and -4 count as 1 and
// run it. A skipped test ends like a failed one: result 1, iteration 2 and the slacks rolled
// forward.
const OutcomeRow FAILING_OUTCOMES[] = {
    {"test ran and failed", 1, 100, true},     {"no linear-cost repetition", 1, 0, true},
    {"interval 2: test not run", 2, 3, false}, {"interval 5: test not run", 5, 3, false},
    {"interval 0 counts as 1", 0, 3, true},    {"negative interval counts as 1", -4, 3, true},
};

TEST(Solve, failing_or_skipped_test_rolls_the_slacks_forward) {
  for (const OutcomeRow& row : FAILING_OUTCOMES) {
    SCOPED_TRACE(row.name);
    TestRecords t;
    fill_random(t, 41);
    t.settings.check_interval = row.check_interval;
    t.settings.max_iterations = row.max_iterations;
    // Copied before the solve, then run through the bare phases, so this side shows what the call
    // should leave apart from its own bookkeeping.
    TestRecords expected(t);
    repeat_phases(expected);

    const SolveOutput out = run_solve(t);
    expect_call_basics(out);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(t.work.status, STATUS_IN_PROGRESS);
    EXPECT_EQ(t.work.iteration, 2);
    EXPECT_TRUE(same_bits(t.work.state_slack, t.work.state_slack_new));
    EXPECT_TRUE(same_bits(t.work.input_slack, t.work.input_slack_new));
    if (row.test_runs) {
      EXPECT_GT(t.work.state_primal_residual, 0.0);
      EXPECT_NE(t.work.state_dual_residual, 0.375);
    } else {
      // Without a test the residuals keep the four distinct values that fill_random gave them, so
      // a write to one of them, or a swap, shows.
      EXPECT_EQ(t.work.state_primal_residual, 0.125);
      EXPECT_EQ(t.work.input_primal_residual, 0.25);
      EXPECT_EQ(t.work.state_dual_residual, 0.375);
      EXPECT_EQ(t.work.input_dual_residual, 0.5);
    }

    // Everything but the solve call's own fields is what the repetitions
    // leave; the duals show that the dual group ran exactly 1000 times.
    t.work.state_slack = expected.work.state_slack;
    t.work.input_slack = expected.work.input_slack;
    t.work.state_primal_residual = expected.work.state_primal_residual;
    t.work.input_primal_residual = expected.work.input_primal_residual;
    t.work.state_dual_residual = expected.work.state_dual_residual;
    t.work.input_dual_residual = expected.work.input_dual_residual;
    t.work.status = expected.work.status;
    t.work.iteration = expected.work.iteration;
    expect_workspace(t.work, expected.work);
  }
}

TEST(Solve, a_NaN_the_default_maximum_would_skip_fails_the_test) {
  TestRecords t = quiet_records();
  // No phase reads the previous slack, so the NaN reaches only the test.
  at(t.work.state_slack, 6, 4) = NaN;
  const SolveOutput out = run_solve(t);
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(t.work.status, STATUS_IN_PROGRESS);
  // A failed test rolls the slacks forward and so overwrites the planted NaN; the residual is
  // where it can still be seen.
  EXPECT_TRUE(std::isnan(t.work.state_dual_residual));
}

// rho scales both dual residuals: at zero the dual test would be off, below
// zero it would pass on anything.
TEST(Solve, the_test_never_passes_unless_rho_is_positive_and_finite) {
  // The same records pass with rho at 5, so the refusal here can only come from rho.
  for (VeskScalar rho : {VeskScalar(0), -VeskScalar(0), VeskScalar(-1), NaN, INF, -INF}) {
    SCOPED_TRACE(rho);
    TestRecords t = quiet_records();
    t.cache.rho = rho;
    EXPECT_FALSE(residuals_pass(&t.solver));
    EXPECT_EQ(run_solve(t).result, 1);
    EXPECT_EQ(t.work.status, STATUS_IN_PROGRESS);
  }
}

TEST(Solve, a_call_after_a_converged_call_starts_afresh) {
  TestRecords t = quiet_records();
  ASSERT_EQ(run_solve(t).result, 0);
  t.settings.check_interval = 2;
  // With interval 2 the test is not due at iteration 1, so the second call must report 1 and reset
  // the status, not repeat the converged status left by the first.
  EXPECT_EQ(run_solve(t).result, 1);
  EXPECT_EQ(t.work.status, STATUS_IN_PROGRESS);
  EXPECT_EQ(t.work.iteration, 2);
}

}  // namespace

// ---- No heap ----------------------------------------------------------------
// The test binary links with --wrap for every allocation entry point, so
// every call to one of them from our code, Eigen's inlined code included,
// passes through a counter here.

namespace {
// Volatile: the compiler knows what the allocators do and would otherwise
// move the counter's updates across them.
volatile bool counting_allocations = false;
volatile int allocations = 0;
void count_allocation() {
  // Counts only while the flag is up, so the allocations of the test framework and of the records'
  // setup stay out. The update is not atomic, so the code under test has to allocate on this
  // thread for the count to hold.
  if (counting_allocations) allocations = allocations + 1;
}
}  // namespace

extern "C" {
// With the linker's --wrap, a reference to malloc resolves to __wrap_malloc, and __real_malloc
// resolves to the original. The names must match the symbols exactly, hence the C linkage and,
// further down, mangled C++ names.
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* pointer, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** out, std::size_t alignment, std::size_t size);
void* __real_memalign(std::size_t alignment, std::size_t size);
// These are the Itanium ABI names: Znw is operator new, Zna is operator new[], and the m is a
// size_t that is unsigned long. On a platform where size_t is another type the symbols differ and
// would have to be renamed here and in the link options.
void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);
void* __real__ZnwmSt11align_val_t(std::size_t size, std::align_val_t alignment);
void* __real__ZnamSt11align_val_t(std::size_t size, std::align_val_t alignment);
void* __real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag);
void* __real__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag);
void* __real__ZnwmSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag);
void* __real__ZnamSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag);

// Every wrapper counts first and then forwards its arguments unchanged, so the program behaves as
// without it. Requests are counted, including ones that fail; releases are not.
void* __wrap_malloc(std::size_t size) {
  count_allocation();
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  count_allocation();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, std::size_t size) {
  count_allocation();
  return __real_realloc(pointer, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  count_allocation();
  return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count_allocation();
  return __real_posix_memalign(out, alignment, size);
}
void* __wrap_memalign(std::size_t alignment, std::size_t size) {
  count_allocation();
  return __real_memalign(alignment, size);
}
// PLANTED expects exactly 1 for a plain new, so the library's own operator new must reach malloc
// without passing through __wrap_malloc, as it does when the C++ library is a shared object.
void* __wrap__Znwm(std::size_t size) {
  count_allocation();
  return __real__Znwm(size);
}
void* __wrap__Znam(std::size_t size) {
  count_allocation();
  return __real__Znam(size);
}
void* __wrap__ZnwmSt11align_val_t(std::size_t size, std::align_val_t alignment) {
  count_allocation();
  return __real__ZnwmSt11align_val_t(size, alignment);
}
void* __wrap__ZnamSt11align_val_t(std::size_t size, std::align_val_t alignment) {
  count_allocation();
  return __real__ZnamSt11align_val_t(size, alignment);
}
void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) {
  count_allocation();
  return __real__ZnwmRKSt9nothrow_t(size, tag);
}
void* __wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t& tag) {
  count_allocation();
  return __real__ZnamRKSt9nothrow_t(size, tag);
}
void* __wrap__ZnwmSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag) {
  count_allocation();
  return __real__ZnwmSt11align_val_tRKSt9nothrow_t(size, alignment, tag);
}
void* __wrap__ZnamSt11align_val_tRKSt9nothrow_t(std::size_t size, std::align_val_t alignment,
                                                const std::nothrow_t& tag) {
  count_allocation();
  return __real__ZnamSt11align_val_tRKSt9nothrow_t(size, alignment, tag);
}
}

namespace {

struct HeapRow {
  const char* name;
  void (*run)(TestRecords&);
};

int allocations_during(void (*run)(TestRecords&), TestRecords& t) {
  // The flag is raised as late and lowered as early as possible, so that only the run itself is
  // counted. Strings, traces and output capture belong outside this function.
  allocations = 0;
  counting_allocations = true;
  run(t);
  counting_allocations = false;
  return allocations;
}

// Each row plants one allocation of its kind; the pointer escapes through a
// volatile so that the compiler cannot drop the pair.
void* volatile escaped = nullptr;
// Passing this argument selects the aligned overloads explicitly. Memory obtained that way has to
// be returned through the delete that takes the same alignment, as the rows below do.
constexpr std::align_val_t WIDE{64};

const HeapRow PLANTED[] = {
    {"malloc", [](TestRecords&) { std::free(escaped = std::malloc(24)); }},
    {"calloc", [](TestRecords&) { std::free(escaped = std::calloc(3, 8)); }},
    {"realloc", [](TestRecords&) { std::free(escaped = std::realloc(nullptr, 24)); }},
    {"aligned_alloc", [](TestRecords&) { std::free(escaped = std::aligned_alloc(64, 64)); }},
    {"posix_memalign",
     [](TestRecords&) {
       void* p = nullptr;
       if (posix_memalign(&p, 64, 64) == 0) std::free(escaped = p);
     }},
    {"new", [](TestRecords&) { delete static_cast<double*>(escaped = new double(1.0)); }},
    {"new[]", [](TestRecords&) { delete[] static_cast<double*>(escaped = new double[3]); }},
    {"new of a record type",
     [](TestRecords&) {
       // The cast back is needed because deleting through a void pointer is undefined. The type's
       // alignment decides which allocation function serves it, and the count must be 1 whichever
       // that is.
       delete static_cast<StateVector*>(escaped = new StateVector(StateVector::Zero()));
     }},
    {"aligned new",
     [](TestRecords&) { ::operator delete(escaped = ::operator new(64, WIDE), WIDE); }},
    {"aligned new[]",
     [](TestRecords&) { ::operator delete[](escaped = ::operator new[](64, WIDE), WIDE); }},
    {"nothrow new",
     [](TestRecords&) { ::operator delete(escaped = ::operator new(64, std::nothrow)); }},
    {"aligned nothrow new",
     [](TestRecords&) {
       ::operator delete(escaped = ::operator new(64, WIDE, std::nothrow), WIDE);
     }},
    {"a dynamic Eigen matrix",
     [](TestRecords&) {
       // The volatile size keeps the compiler from working the matrix out in advance, and the
       // volatile sink keeps the sum alive. Filling and summing need no temporary, so the matrix
       // storage is the one allocation.
       volatile int size = 20;
       Eigen::MatrixXd m = Eigen::MatrixXd::Ones(size, size);
       volatile double sink = m.sum();
       (void)sink;
     }},
};

// Gives the next test its meaning: a count of zero proves nothing if a wrapper is missing from the
// link.
TEST(NoHeap, the_counter_sees_each_kind_of_allocation) {
  for (const HeapRow& row : PLANTED) {
    TestRecords t;
    EXPECT_EQ(allocations_during(row.run, t), 1) << row.name;
  }
}

int result_sink = 0;

const HeapRow ENTRY_POINTS[] = {
    {"update_primal", [](TestRecords& t) { update_primal(&t.solver); }},
    {"backward_pass_grad", [](TestRecords& t) { backward_pass_grad(&t.solver); }},
    {"forward_pass", [](TestRecords& t) { forward_pass(&t.solver); }},
    {"update_slack", [](TestRecords& t) { update_slack(&t.solver); }},
    {"update_dual", [](TestRecords& t) { update_dual(&t.solver); }},
    {"update_linear_cost", [](TestRecords& t) { update_linear_cost(&t.solver); }},
    {"vesk_solve",
     [](TestRecords& t) {
       double times[4];
       result_sink = vesk_solve(&t.solver, &times[0], &times[1], &times[2], &times[3]);
     }},
    {"vesk_init", [](TestRecords& t) { vesk_init(&t.solver); }},
    {"vesk_solve_mpc", [](TestRecords& t) { result_sink = vesk_solve_mpc(&t.solver); }},
    {"vesk_solve_mpc, refusing",
     [](TestRecords& t) {
       // Drives the refusal path, which has to stay off the heap as well as the solving one.
       t.cache.rho = -1.0;
       result_sink = vesk_solve_mpc(&t.solver);
     }},
    {"vesk_check_problem", [](TestRecords& t) { result_sink = vesk_check_problem(&t.solver); }},
    {"vesk_shift_warm_start", [](TestRecords& t) { vesk_shift_warm_start(&t.work); }},
    {"vesk_compute_polish_factor", [](TestRecords& t) { result_sink = polish_factor(t); }},
    {"vesk_polish", [](TestRecords& t) { result_sink = vesk_polish(&t.solver, &t.factor); }},
    {"vesk_solve_mpc_polished",
     [](TestRecords& t) { result_sink = vesk_solve_mpc_polished(&t.solver, &t.factor); }},
    {"vesk_first_input",
     [](TestRecords& t) {
       VeskScalar command[INPUT_DIM];
       vesk_first_input(&t.solver, command);
       // Reading the command gives the copied values a visible use, so the compiler has less room
       // to drop the work.
       result_sink = command[0] > 0 ? 1 : 0;
     }},
    {"vesk_compute_cache",
     [](TestRecords& t) { result_sink = vesk_compute_cache(&t.solver, 2.0); }},
    {"vesk_lqr_terminal_weight",
     [](TestRecords& t) {
       static double QN[STATE_DIM * STATE_DIM];
       result_sink = vesk_lqr_terminal_weight(&t.solver, QN);
     }},
#if VESK_STAGE_CACHE
    {"vesk_compute_stage_cache",
     [](TestRecords& t) {
       // The identity is symmetric, so it makes no difference whether the callee reads data() by
       // rows or by columns.
       static const Eigen::Matrix<double, NX, NX> QN = Eigen::Matrix<double, NX, NX>::Identity();
       result_sink = vesk_compute_stage_cache(&t.solver, QN.data());
     }},
#endif
    {"vesk_error_message",
     [](TestRecords&) { result_sink = static_cast<int>(vesk_error_message(3)[0]); }},
    {"vesk_library_layout",
     [](TestRecords&) { result_sink = static_cast<int>(vesk_library_layout().cache_size); }},
};

TEST(NoHeap, no_solver_entry_point_allocates) {
  for (const HeapRow& row : ENTRY_POINTS) {
    TestRecords t;
    fill_random(t, 51);
    // A state inside the box and weights the cache computation accepts, so
    // that the solve iterates and the cache runs to its end.
    t.work.x.col(0) *= 0.5;
    t.work.Q.setConstant(1.0);
    t.work.R.setConstant(1.0);
    // A terminal weight the factorisation takes: symmetric, as a setup writes it.
    t.cache.Pinf = ((t.cache.Pinf + t.cache.Pinf.transpose()) * 0.5).eval();
#if VESK_STAGE_CACHE
    t.cache.QN = ((t.cache.QN + t.cache.QN.transpose()) * 0.5).eval();
#endif
    t.settings.max_iterations = 20;
    ASSERT_EQ(polish_factor(t), VESK_OK);  // so that the polish runs, not refuses
    testing::internal::CaptureStdout();
    // A value no row is expected to return, so that one which fails to store its result cannot
    // inherit VESK_OK from the row before.
    result_sink = -100;
    const int count = allocations_during(row.run, t);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, 0) << row.name;
    // The calls must have done their work, not refused it.
    if (std::string(row.name).find("vesk_compute") == 0 ||
        std::string(row.name) == "vesk_lqr_terminal_weight") {
      // The prefix covers the cache, stage cache and polish factor rows. The solve check below
      // compares the full name instead, because the refusing row shares its beginning and is not
      // meant to iterate.
      EXPECT_EQ(result_sink, VESK_OK) << row.name;
    }
    if (std::string(row.name) == "vesk_solve_mpc") {
      EXPECT_GE(t.work.iteration, 1);
    }
  }
}

}  // namespace

// ---- The real-time pieces ---------------------------------------------------

namespace {

TEST(WarmStart, the_shift_moves_slacks_and_duals_one_knot_forward_and_repeats_the_last) {
  for (unsigned seed : {61u, 62u, 63u}) {
    TestRecords t;
    fill_random(t, seed);
    TestRecords expected(t);
    auto shift = [](auto& m) {
      for (int k = 0; k < m.cols(); ++k) {
        // Columns a b c d become b c d d. Going upwards, each column is read before it is
        // overwritten, so the shift works in place; going downwards would copy the last column
        // into all of them. State fields end at knot N - 1 and input fields at interval N - 2, as
        // cols() gives for each.
        const int from = k + 1 < m.cols() ? k + 1 : k;
        for (int i = 0; i < m.rows(); ++i) m(i, k) = m(i, from);
      }
    };
    VeskWorkspace& e = expected.work;
    shift(e.state_slack);
    shift(e.state_slack_new);
    shift(e.state_dual);
    shift(e.input_slack);
    shift(e.input_slack_new);
    shift(e.input_dual);
    vesk_shift_warm_start(&t.work);
    expect_workspace(t.work, e);  // to the bit, every other field untouched
  }
}

// The command is the clipped slack: inside the bounds to the bit however
// early the solve stops, and the unclipped sum when the bounds are off.
TEST(Command, is_the_first_input_slack_inside_the_bounds_whatever_the_budget) {
  for (int budget : {1, 2, 3, 5}) {
    SCOPED_TRACE(budget);
    TestRecords t;
    fill_random(t, 64);
    t.work.x.col(0) *= 0.5;
    t.work.input_min.setConstant(VeskScalar(-0.05));
    t.work.input_max.setConstant(VeskScalar(0.05));
    t.settings.max_iterations = budget;
    // The result 1 means that the budget ran out, so the command is taken from an unfinished
    // solve, the case in question.
    ASSERT_EQ(vesk_solve_mpc(&t.solver), 1);
    InputVector command;
    vesk_first_input(&t.solver, command.data());
    EXPECT_TRUE(same_bits(command, InputVector(t.work.input_slack_new.col(0))));
    for (int a = 0; a < INPUT_DIM; ++a) {
      EXPECT_GE(command(a), t.work.input_min(a, 0));
      EXPECT_LE(command(a), t.work.input_max(a, 0));
    }

    t.settings.input_bounds_enabled = 0;
    const InputVector dual_before = t.work.input_dual.col(0);
    // Runs one iteration up to the slack step with the input bounds off. None of the three phases
    // writes input_dual, so u plus the dual read beforehand is exactly the sum that update_slack
    // stores.
    update_linear_cost(&t.solver);
    update_primal(&t.solver);
    update_slack(&t.solver);
    const InputVector sum = t.work.u.col(0) + dual_before;
    vesk_first_input(&t.solver, command.data());
    EXPECT_TRUE(same_bits(command, sum));
    EXPECT_GT(command.cwiseAbs().maxCoeff(), VeskScalar(0.05)) << "not clipped";
  }
}

// A solve that runs no iteration leaves the slack where it was, here outside
// knot 0's box of [0.1, 0.2] (the other knots' box is +-0.05): the command
// is that slack clipped to knot 0's box, and the slack itself with the
// bounds off.
TEST(Command, is_clipped_to_knot_0s_box_when_the_solve_ran_no_iteration) {
  struct Row {
    const char* name;
    void (*plant)(TestRecords&);
    // A budget of zero or less is an ordinary unfinished solve and returns 1; refused data returns
    // the negated error code.
    int result;
  };
  const Row rows[] = {
      {"budget 0", [](TestRecords& t) { t.settings.max_iterations = 0; }, 1},
      {"negative budget", [](TestRecords& t) { t.settings.max_iterations = -3; }, 1},
      {"refused: rho NaN",
       [](TestRecords& t) { t.cache.rho = std::numeric_limits<VeskScalar>::quiet_NaN(); },
       -VESK_ERROR_RHO},
      {"refused: negative tolerance", [](TestRecords& t) { t.settings.dual_tolerance = -1; },
       -VESK_ERROR_TOLERANCE},
  };
  const VeskScalar stale[] = {-1, 1, VeskScalar(0.15)};  // below, above, inside
  const VeskScalar clipped[] = {VeskScalar(0.1), VeskScalar(0.2), VeskScalar(0.15)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRecords t;
    fill_random(t, 65);
    t.work.input_min.setConstant(VeskScalar(-0.05));
    t.work.input_max.setConstant(VeskScalar(0.05));
    // This box shares no value with that of the other knots, so a clip against the wrong column
    // shows: -1 must become 0.1, not -0.05.
    t.work.input_min.col(0).setConstant(VeskScalar(0.1));
    t.work.input_max.col(0).setConstant(VeskScalar(0.2));
    // The three cases repeat over the inputs: with four of them, inputs 0 and 3 start below the
    // box, input 1 above it and input 2 inside it.
    for (int a = 0; a < INPUT_DIM; ++a) t.work.input_slack_new(a, 0) = stale[a % 3];
    row.plant(t);
    ASSERT_EQ(vesk_solve_mpc(&t.solver), row.result);
    InputVector command;
    vesk_first_input(&t.solver, command.data());
    for (int a = 0; a < INPUT_DIM; ++a) EXPECT_EQ(command(a), clipped[a % 3]) << a;

    t.settings.input_bounds_enabled = 0;
    vesk_first_input(&t.solver, command.data());
    // With the bounds off the stale values come back as they are, -1 and 1 included.
    EXPECT_TRUE(same_bits(command, InputVector(t.work.input_slack_new.col(0))));
  }
}

}  // namespace
