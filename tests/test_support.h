#ifndef VESK_TEST_SUPPORT_H
#define VESK_TEST_SUPPORT_H

// Records for tests: a bundle that owns its three records, random filling,
// field-by-field comparison of two workspaces, and a plain reading of the
// row-major problem tables.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "vesk.h"

// Every matrix field of the workspace, in declaration order.
#define VESK_WORKSPACE_MATRICES(X)                                                                \
  X(x)                                                                                            \
  X(u)                                                                                            \
  X(q)                                                                                            \
  X(r)                                                                                            \
  X(p)                                                                                            \
  X(d)                                                                                            \
  X(state_slack) X(state_slack_new) X(input_slack) X(input_slack_new) X(state_dual) X(input_dual) \
      X(Q) X(R) X(Adyn) X(Bdyn) X(input_min) X(input_max) X(state_min) X(state_max) X(Xref)       \
          X(Uref)

#define VESK_WORKSPACE_SCALARS(X)                                                            \
  X(state_primal_residual)                                                                   \
  X(input_primal_residual)                                                                   \
  X(state_dual_residual)                                                                     \
  X(input_dual_residual) X(status) X(iteration) X(polished) X(polish_tries) X(polish_solves) \
      X(polish_refusals)

// The diagonal weights Q and R in use, the full ones zero.
inline void diagonal_weights(VeskWorkspace& work) {
  work.state_weight.setZero();
  work.input_weight.setZero();
  work.cross_weight.setZero();
  work.full_weights = 0;
  work.weight_state_cost.setZero();
  work.weight_input_cost.setZero();
}

// State element j's weight as the solve reads it: Q(j), or with full weights
// the matrix's (j, j).
inline VeskScalar& state_weight_in_use(VeskWorkspace& work, int j) {
  return work.full_weights != 0 ? work.state_weight(j, j) : work.Q(j);
}

// The polish's factorisation travels with the records, for the tests that
// polish; polish_factor() computes it for the records as they are.

struct TestRecords {
  VeskSettings settings{};
  VeskCache cache;
  VeskWorkspace work;
  VeskPolishFactor factor;
  VeskSolver solver{&settings, &cache, &work};

  TestRecords() {
    std::memset(static_cast<void*>(&factor), 0, sizeof factor);
    work.state_bound_weight.setZero();  // hard boxes unless a test softens them
    // What a solve writes, zero before any, so that a copy reads no garbage.
    work.state_primal_residual = work.input_primal_residual = 0;
    work.state_dual_residual = work.input_dual_residual = 0;
    work.status = work.iteration = work.polished = 0;
    work.polish_tries = work.polish_solves = work.polish_refusals = 0;
    diagonal_weights(work);
    work.polish_hot_tries = work.polish_hot_solves = work.polish_hot_refusals = 0;
    work.polish_hot_streak = work.polish_hot_wait = 0;  // no hot try refused yet
    work.affine_term.setZero();  // the linear model unless a test gives a term
    work.affine_state_cost.setZero();
    work.affine_input_cost.setZero();
    work.affine_active = 0;
  }
  TestRecords(const TestRecords& other)
      : settings(other.settings), cache(other.cache), work(other.work), factor(other.factor) {}
  TestRecords& operator=(const TestRecords&) = delete;
};

// The words every skip for a premise the build's problem (or a random model
// of its shape) lacks begins with, before the sentence that names it. CI
// fails a build of the project's own problems that prints them, so there a
// skip cannot hide a fault.
constexpr const char* NOT_APPLICABLE = "not applicable to this problem: ";

// "12 states, 4 inputs, 10 knots", for those sentences.
inline std::string shape_text() {
  auto count = [](int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  return count(STATE_DIM, "state") + ", " + count(INPUT_DIM, "input") + ", " +
         count(HORIZON, "knot");
}

inline int polish_factor(TestRecords& t) {
  return vesk_compute_polish_factor(&t.solver, &t.factor);
}

// Uniform in [-1, 1] everywhere, bounds around zero, both switches on. The
// matrices are non-symmetric, so a transpose or a shifted column shows.
inline void fill_random(TestRecords& records, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  auto fill = [&](auto& m) {
    for (int j = 0; j < m.cols(); ++j)
      for (int i = 0; i < m.rows(); ++i) m(i, j) = uniform(rng);
  };
  VeskWorkspace& w = records.work;
#define VESK_FILL(field) fill(w.field);
  VESK_WORKSPACE_MATRICES(VESK_FILL)
#undef VESK_FILL
  w.input_min.setConstant(-0.4);
  w.input_max.setConstant(0.4);
  w.state_min.setConstant(-0.6);
  w.state_max.setConstant(0.6);
  w.state_bound_weight.setZero();  // hard boxes; the soft-bound tests set their own
  diagonal_weights(w);
  w.state_primal_residual = 0.125;
  w.input_primal_residual = 0.25;
  w.state_dual_residual = 0.375;
  w.input_dual_residual = 0.5;
  w.status = 7;
  w.iteration = 5;
  w.polished = 3;
  w.polish_tries = 2;
  w.polish_solves = 9;
  w.polish_refusals = 1;

  VeskCache& c = records.cache;
  c.rho = 1.0 + 4.0 * std::abs(uniform(rng));
  fill(c.Kinf);
  fill(c.Pinf);
  fill(c.Quu_inv);
  fill(c.AmBKt);
  // Keep the backward sweep from growing by orders of magnitude over 9 steps.
  c.AmBKt *= 0.3;
#if VESK_STAGE_CACHE
  for (VeskStage& stage : c.stage) {
    fill(stage.K);
    fill(stage.Quu_inv);
    fill(stage.AmBKt);
    stage.AmBKt *= 0.3;
    stage.Kt = stage.K.transpose();
  }
  fill(c.QN);
  fill(c.terminal_linear);
  // Unscaled: every penalty is rho, as the phases' plain loops assume.
  c.state_scale.setOnes();
  c.input_scale.setOnes();
  c.state_narrowing.setOnes();
  c.input_narrowing.setOnes();
  c.state_penalty.setConstant(c.rho);
  c.input_penalty.setConstant(c.rho);
#endif

  records.settings.primal_tolerance = 1e-3;
  records.settings.dual_tolerance = 1e-3;
  records.settings.max_iterations = 4;
  records.settings.check_interval = 1;
  records.settings.state_bounds_enabled = 1;
  records.settings.input_bounds_enabled = 1;
}

// Element (i, k) wrapped into this build's shape, so that a table of cases
// names a valid element at every dimension.
template <typename M>
VeskScalar& at(M& m, int i, int k) {
  return m(i % m.rows(), k % m.cols());
}

// Plain index reading of a row-major table, independent of the loader.
template <typename M>
M read_table(const VeskScalar* table) {
  M m;
  for (int i = 0; i < m.rows(); ++i)
    for (int j = 0; j < m.cols(); ++j) m(i, j) = table[i * m.cols() + j];
  return m;
}

// Equal as bits, so that NaN equals NaN and -0 differs from +0.
template <typename M>
bool same_bits(const M& a, const M& b) {
  return std::memcmp(a.data(), b.data(), sizeof(VeskScalar) * static_cast<std::size_t>(a.size())) ==
         0;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The relative bound for a result of matrix-vector products that sums in an
// order of its own: 450 units of the scalar's rounding, 1e-13 in double.
constexpr double EPSILON = std::numeric_limits<VeskScalar>::epsilon();
constexpr double ROUNDING = 450 * EPSILON;
constexpr bool FLOAT_BUILD = VESK_SCALAR_IS_FLOAT != 0;
inline bool same_bits(std::int32_t a, std::int32_t b) { return a == b; }

// Fields named in `rounded` may differ from `expected` by a rounding error
// relative to the field's size (products sum in an order of their own);
// every other field must match to the bit.
inline void expect_workspace(const VeskWorkspace& actual, const VeskWorkspace& expected,
                             const std::set<std::string>& rounded = {}) {
#define VESK_COMPARE_MATRIX(field)                                                          \
  if (rounded.count(#field)) {                                                              \
    const double scale = 1.0 + expected.field.cwiseAbs().maxCoeff();                        \
    EXPECT_LE((actual.field - expected.field).cwiseAbs().maxCoeff(), ROUNDING* scale)       \
        << #field << "\nactual:\n"                                                          \
        << actual.field << "\nexpected:\n"                                                  \
        << expected.field;                                                                  \
  } else {                                                                                  \
    EXPECT_TRUE(same_bits(actual.field, expected.field)) << #field << "\nactual:\n"         \
                                                         << actual.field << "\nexpected:\n" \
                                                         << expected.field;                 \
  }
  VESK_WORKSPACE_MATRICES(VESK_COMPARE_MATRIX)
  // Appended after the random fill's fields, so that their draws stay as
  // they were; compared all the same.
  VESK_COMPARE_MATRIX(state_bound_weight)
  VESK_COMPARE_MATRIX(affine_term)
  VESK_COMPARE_MATRIX(affine_state_cost)
  VESK_COMPARE_MATRIX(affine_input_cost)
  VESK_COMPARE_MATRIX(state_weight)
  VESK_COMPARE_MATRIX(input_weight)
  VESK_COMPARE_MATRIX(cross_weight)
  VESK_COMPARE_MATRIX(weight_state_cost)
  VESK_COMPARE_MATRIX(weight_input_cost)
  EXPECT_EQ(actual.full_weights, expected.full_weights);
#undef VESK_COMPARE_MATRIX
#define VESK_COMPARE_SCALAR(field)                     \
  EXPECT_TRUE(same_bits(actual.field, expected.field)) \
      << #field << ": " << actual.field << " vs " << expected.field;
  VESK_WORKSPACE_SCALARS(VESK_COMPARE_SCALAR)
#undef VESK_COMPARE_SCALAR
}

#endif  // VESK_TEST_SUPPORT_H
