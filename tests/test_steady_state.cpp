// The steady-state target against the optimality conditions of its QP,
// checked by plain loops of their own, and against answers known in advance.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "linear_solve.h"
#include "random_problem.h"
#include "test_support.h"

namespace {

constexpr int N = STATE_DIM + INPUT_DIM;

VeskSteadyTarget state_target(const StateVector& y) {
  VeskSteadyTarget target;
  target.C.setIdentity();
  target.y = y;
  target.output_weight.setOnes();
  target.u.setZero();
  target.input_weight.setZero();
  target.affine.setZero();
  return target;
}

struct KktCheck {
  double equality;    // max |x - A x - B u - c|
  double outside;     // the furthest any variable lies outside its box
  double stationary;  // max |H w - g + E' lambda + nu| over the variables
  double wrong_sign;  // the largest multiplier of the wrong sign
};

// The QP's conditions at (x, u), every sum a loop: lambda is the least
// squares fit of the stationarity over the variables strictly inside their
// boxes, nu the remainder on those at a bound.
KktCheck kkt(const TestRecords& t, const VeskSteadyTarget& target, const double* x,
             const double* u) {
  const VeskWorkspace& w = t.work;
  double lo[N], hi[N], z[N], grad[N];
  for (int i = 0; i < N; ++i) {
    lo[i] = -INFINITY;
    hi[i] = INFINITY;
    z[i] = i < STATE_DIM ? x[i] : u[i - STATE_DIM];
  }
  for (int k = 1; k < HORIZON; ++k)
    for (int i = 0; i < STATE_DIM; ++i) {
      lo[i] = std::max(lo[i], double(w.state_min(i, k)));
      hi[i] = std::min(hi[i], double(w.state_max(i, k)));
    }
  for (int k = 0; k < HORIZON - 1; ++k)
    for (int j = 0; j < INPUT_DIM; ++j) {
      lo[STATE_DIM + j] = std::max(lo[STATE_DIM + j], double(w.input_min(j, k)));
      hi[STATE_DIM + j] = std::min(hi[STATE_DIM + j], double(w.input_max(j, k)));
    }
  KktCheck check = {0, 0, 0, 0};
  for (int i = 0; i < STATE_DIM; ++i) {
    double next = double(target.affine(i));
    for (int l = 0; l < STATE_DIM; ++l) next += double(w.Adyn(i, l)) * x[l];
    for (int j = 0; j < INPUT_DIM; ++j) next += double(w.Bdyn(i, j)) * u[j];
    check.equality = std::max(check.equality, std::abs(next - x[i]));
  }
  // grad = H z - g: C' W (C x - y) on x, v (u - u_t) on u.
  for (int l = 0; l < STATE_DIM; ++l) grad[l] = 0.0;
  for (int r = 0; r < STATE_DIM; ++r) {
    double miss = -double(target.y(r));
    for (int l = 0; l < STATE_DIM; ++l) miss += double(target.C(r, l)) * x[l];
    for (int l = 0; l < STATE_DIM; ++l)
      grad[l] += double(target.C(r, l)) * double(target.output_weight(r)) * miss;
  }
  for (int j = 0; j < INPUT_DIM; ++j)
    grad[STATE_DIM + j] = double(target.input_weight(j)) * (u[j] - double(target.u(j)));
  // E = [A - I, B]; a variable within 1e-9 of a bound counts as at it.
  auto E = [&](int row, int col) {
    if (col < STATE_DIM) return double(w.Adyn(row, col)) - (row == col ? 1.0 : 0.0);
    return double(w.Bdyn(row, col - STATE_DIM));
  };
  bool at_bound[N];
  for (int i = 0; i < N; ++i) {
    const double margin = 1e-9 * (1.0 + std::abs(z[i]));
    at_bound[i] = z[i] <= lo[i] + margin || z[i] >= hi[i] - margin;
    check.outside = std::max({check.outside, lo[i] - z[i], z[i] - hi[i]});
  }
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> normal =
      Eigen::Matrix<double, STATE_DIM, STATE_DIM>::Zero();
  Eigen::Matrix<double, STATE_DIM, 1> right = Eigen::Matrix<double, STATE_DIM, 1>::Zero();
  for (int i = 0; i < N; ++i) {
    if (at_bound[i]) continue;
    for (int a = 0; a < STATE_DIM; ++a) {
      right(a) -= E(a, i) * grad[i];
      for (int b = 0; b < STATE_DIM; ++b) normal(a, b) += E(a, i) * E(b, i);
    }
  }
  // A tiny ridge keeps the fit defined where the free variables span fewer
  // than n directions (a least-squares lambda is then one of many).
  double largest = 0.0;
  for (int a = 0; a < STATE_DIM; ++a)
    for (int b = 0; b < STATE_DIM; ++b) largest = std::max(largest, std::abs(normal(a, b)));
  for (int a = 0; a < STATE_DIM; ++a) normal(a, a) += 1e-14 * (1.0 + largest);
  Eigen::Matrix<double, STATE_DIM, 1> lambda = right;
  EXPECT_TRUE(solve_in_place(normal, lambda));
  double scale = 1.0;
  for (int i = 0; i < N; ++i) scale = std::max(scale, std::abs(grad[i]));
  for (int i = 0; i < N; ++i) {
    double s = grad[i];
    for (int a = 0; a < STATE_DIM; ++a) s += E(a, i) * lambda(a);
    if (!at_bound[i]) {
      check.stationary = std::max(check.stationary, std::abs(s) / scale);
    } else {
      // nu = -s must push away from the bound it sits at.
      const bool upper = z[i] >= hi[i] - 1e-9 * (1.0 + std::abs(z[i]));
      const double pull = upper ? s : -s;
      check.wrong_sign = std::max(check.wrong_sign, pull / scale);
    }
  }
  return check;
}

void solve(TestRecords& t, const VeskSteadyTarget& target, double* x, double* u, int expected) {
  VeskScalar xs[STATE_DIM], us[INPUT_DIM];
  ASSERT_EQ(vesk_steady_state(&t.solver, &target, xs, us), expected);
  for (int i = 0; i < STATE_DIM; ++i) x[i] = double(xs[i]);
  for (int j = 0; j < INPUT_DIM; ++j) u[j] = double(us[j]);
}

// The margins a float build's stored answer can hold.
const double STORED = VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-8;

TEST(SteadyState, meets_the_optimality_conditions_on_random_problems_with_binding_boxes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> positive(0.0, 1.0);
  int bound_held = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    TestRecords t;
    ASSERT_TRUE(random_problem(t, rng));
    VeskSteadyTarget target = state_target(StateVector::Zero());
    for (int r = 0; r < STATE_DIM; ++r) {
      for (int l = 0; l < STATE_DIM; ++l) target.C(r, l) = (r == l ? 1.0 : 0.0) + 0.3 * unit(rng);
      target.y(r) = 3.0 * double(t.work.state_max(r, 1)) * unit(rng);
      target.output_weight(r) = trial % 3 == 0 && r % 2 == 1 ? 0.0 : 0.1 + positive(rng);
    }
    // The affine term of a steady state inside the boxes, so that one exists
    // and the target, far outside, pulls against them.
    StateVector x_star;
    InputVector u_star;
    for (int i = 0; i < STATE_DIM; ++i)
      x_star(i) = 0.9 * double(t.work.state_max(i, 1)) * unit(rng);
    for (int j = 0; j < INPUT_DIM; ++j)
      u_star(j) = 0.9 * double(t.work.input_max(j, 0)) * unit(rng);
    target.affine = x_star - t.work.Adyn * x_star - t.work.Bdyn * u_star;
    for (int j = 0; j < INPUT_DIM; ++j) {
      target.u(j) = unit(rng);
      target.input_weight(j) = trial % 2 == 0 ? 0.0 : positive(rng);
    }
    double x[STATE_DIM], u[INPUT_DIM];
    solve(t, target, x, u, VESK_OK);
    const KktCheck check = kkt(t, target, x, u);
    EXPECT_LT(check.equality, 1e-9 + 10 * STORED);
    EXPECT_LE(check.outside, 0.0);
    EXPECT_LT(check.stationary, 1e-8 + STORED);
    EXPECT_LT(check.wrong_sign, 1e-8 + STORED);
    for (int i = 0; i < STATE_DIM; ++i)
      bound_held += std::abs(x[i]) >= double(t.work.state_max(i, 1)) * (1 - 1e-12);
    for (int j = 0; j < INPUT_DIM; ++j)
      bound_held += std::abs(u[j]) >= double(t.work.input_max(j, 0)) * (1 - 1e-12);
  }
  // The boxes must have bound somewhere, or the test proved little.
  EXPECT_GT(bound_held, 0);
}

TEST(SteadyState, returns_a_reachable_state_target_exactly) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  TestRecords t;
  ASSERT_TRUE(random_problem(t, rng));
  // Any (x*, u*) inside the boxes is a steady state for c = x* - A x* - B u*.
  StateVector x_star;
  InputVector u_star;
  for (int i = 0; i < STATE_DIM; ++i) x_star(i) = 0.5 * double(t.work.state_max(i, 1)) * unit(rng);
  for (int j = 0; j < INPUT_DIM; ++j) u_star(j) = 0.5 * double(t.work.input_max(j, 0)) * unit(rng);
  VeskSteadyTarget target = state_target(x_star);
  target.affine = x_star - t.work.Adyn * x_star - t.work.Bdyn * u_star;
  double x[STATE_DIM], u[INPUT_DIM];
  solve(t, target, x, u, VESK_OK);
  for (int i = 0; i < STATE_DIM; ++i) EXPECT_NEAR(x[i], double(x_star(i)), 1e-9 + STORED);
  for (int j = 0; j < INPUT_DIM; ++j) EXPECT_NEAR(u[j], double(u_star(j)), 1e-9 + STORED);
}

TEST(SteadyState, meets_as_many_outputs_as_inputs_exactly_where_the_boxes_allow) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    TestRecords t;
    ASSERT_TRUE(random_problem(t, rng));
    // The inputs are free of their box here, so every output target is
    // reachable and none may be missed: the offset-free target.
    t.settings.input_bounds_enabled = 0;
    t.work.state_min.setConstant(VeskScalar(-1e3));
    t.work.state_max.setConstant(VeskScalar(1e3));
    VeskSteadyTarget target = state_target(StateVector::Zero());
    target.C.setZero();
    target.output_weight.setZero();
    for (int r = 0; r < INPUT_DIM && r < STATE_DIM; ++r) {
      for (int l = 0; l < STATE_DIM; ++l) target.C(r, l) = unit(rng);
      target.y(r) = unit(rng);
      target.output_weight(r) = 1.0;
    }
    double x[STATE_DIM], u[INPUT_DIM];
    solve(t, target, x, u, VESK_OK);
    if (INPUT_DIM > STATE_DIM) continue;  // more inputs than outputs: u is not fixed
    for (int r = 0; r < INPUT_DIM; ++r) {
      double y = 0.0;
      for (int l = 0; l < STATE_DIM; ++l) y += double(target.C(r, l)) * x[l];
      EXPECT_NEAR(y, double(target.y(r)), 1e-8 + 100 * STORED);
    }
  }
}

TEST(SteadyState, refuses_what_it_cannot_solve_with_its_codes) {
  std::mt19937 rng(17);
  TestRecords base;
  ASSERT_TRUE(random_problem(base, rng));
  const VeskSteadyTarget good = state_target(StateVector::Zero());
  struct Case {
    const char* name;
    void (*change)(TestRecords&, VeskSteadyTarget&);
    int code;
  };
  const Case cases[] = {
      {"good", [](TestRecords&, VeskSteadyTarget&) {}, VESK_OK},
      {"nan target", [](TestRecords&, VeskSteadyTarget& g) { g.y(0) = NAN; },
       VESK_ERROR_TARGET_NOT_FINITE},
      {"infinite affine term", [](TestRecords&, VeskSteadyTarget& g) { g.affine(0) = INFINITY; },
       VESK_ERROR_TARGET_NOT_FINITE},
      {"negative weight", [](TestRecords&, VeskSteadyTarget& g) { g.input_weight(0) = -1; },
       VESK_ERROR_TARGET_WEIGHT},
      {"nan model", [](TestRecords& t, VeskSteadyTarget&) { t.work.Adyn(0, 0) = NAN; },
       VESK_ERROR_MODEL_NOT_FINITE},
      {"nothing weighted", [](TestRecords&, VeskSteadyTarget& g) { g.output_weight.setZero(); },
       VESK_ERROR_STEADY_STATE_UNDETERMINED},
      // A measured disturbance written as a state: it holds its value and no
      // input reaches it, so x = A x + B u says nothing about it.
      {"state no input reaches",
       [](TestRecords& t, VeskSteadyTarget&) {
         t.work.Adyn.row(0).setZero();
         t.work.Adyn(0, 0) = 1;
         t.work.Bdyn.row(0).setZero();
       },
       VESK_ERROR_STEADY_STATE_UNDETERMINED},
      {"affine term beyond the boxes' reach",
       [](TestRecords& t, VeskSteadyTarget& g) {
         t.work.state_min.setConstant(-1);
         t.work.state_max.setConstant(1);
         g.affine.setConstant(1e3);
       },
       VESK_ERROR_NO_STEADY_STATE},
      {"crossed input box",
       [](TestRecords& t, VeskSteadyTarget&) {
         // Boxes at two knots that no one input fits (one knot when HORIZON is 2).
         t.work.input_min(0, 0) = 1;
         t.work.input_max(0, HORIZON - 2) = 0;
       },
       VESK_ERROR_BOUNDS_CROSSED},
      {"nan state box", [](TestRecords& t, VeskSteadyTarget&) { t.work.state_min(0, HORIZON - 1) = NAN; },
       VESK_ERROR_BOUND_NAN},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TestRecords t(base);
    VeskSteadyTarget target = good;
    row.change(t, target);
    VeskScalar x[STATE_DIM], u[INPUT_DIM];
    for (VeskScalar& e : x) e = VeskScalar(42);
    EXPECT_EQ(vesk_steady_state(&t.solver, &target, x, u), row.code);
    if (row.code != VESK_OK) {
      for (VeskScalar e : x) EXPECT_EQ(e, VeskScalar(42));  // nothing written
    }
  }
  VeskScalar x[STATE_DIM], u[INPUT_DIM];
  EXPECT_EQ(vesk_steady_state(&base.solver, nullptr, x, u), VESK_ERROR_NULL_POINTER);
  EXPECT_EQ(vesk_steady_state(nullptr, &good, x, u), VESK_ERROR_NULL_POINTER);
}

}  // namespace
