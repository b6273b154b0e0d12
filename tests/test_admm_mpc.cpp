// The iterating solve: against independently computed QP optima, and the
// loop's own outcomes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "polish_check.h"
#include "problem_data.h"
#include "test_support.h"

namespace {

const VeskScalar NaN = std::numeric_limits<VeskScalar>::quiet_NaN();

// The embedded problem with x0 = reference row `first` and the window
// first..first+9; slacks, duals and linear costs zero.
void load_case(TestRecords& t, int first) {
  vesk_load_problem(&t.cache, &t.work);
  vesk_profile_settings(&t.settings);
  vesk_load_reference_window(&t.work, first);
  t.work.x.col(0) = t.work.Xref.col(0);
}

template <typename M>
M columns_from(const nlohmann::json& columns) {
  M m;
  for (int j = 0; j < m.cols(); ++j)
    for (int i = 0; i < m.rows(); ++i)
      m(i, j) =
          columns.at(static_cast<std::size_t>(j)).at(static_cast<std::size_t>(i)).get<double>();
  return m;
}

#if VESK_BUILTIN_PROBLEM && VESK_HORIZON == 10
// The independent optima of tests/data/mpc_cases.json are those of the
// built-in problem at horizon 10.

nlohmann::json read_reference() {
  std::ifstream file(VESK_TEST_DATA "/mpc_cases.json");
  EXPECT_TRUE(file.good()) << "tests/data/mpc_cases.json";
  return nlohmann::json::parse(file);
}

TEST(SolveMpc, converges_to_the_reference_optima) {
  const nlohmann::json reference = read_reference();
#if VESK_SCALAR_IS_FLOAT
  // Float reaches about 1e-4 here (Pinf's entries reach 5000, where a float
  // carries 3e-4). Measured at 1e-4 in float: du 1.1e-4, dx 2.3e-3, dual gap
  // 0.091; in double at the same tolerance du 1.8e-4, dx 2.4e-3, so float
  // lands as close as double does. The bounds leave room over the float
  // figures; the double build keeps the data's own bounds at 1e-6.
  const double solve_tolerance = 1e-4;
  const double tolerance_u = 5e-4;
  const double tolerance_x = 4e-3;
  const double tolerance_dual = 0.15;
#else
  const double solve_tolerance = 1e-6;
  const nlohmann::json& tolerances = reference.at("recommended_test");
  const double tolerance_u = tolerances.at("tolerance_u");
  const double tolerance_x = tolerances.at("tolerance_x");
  const double tolerance_dual = tolerances.at("tolerance_rho_times_dual_vs_multiplier");
#endif
  ASSERT_EQ(reference.at("cases").size(), 3u);

  for (const nlohmann::json& c : reference.at("cases")) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    TestRecords t;
    load_case(t, c.at("window_rows").at(0).get<int>());
    for (int r = 0; r < STATE_DIM; ++r)
      t.work.x(r, 0) = c.at("x0").at(static_cast<std::size_t>(r)).get<double>();
    t.settings.primal_tolerance = static_cast<VeskScalar>(solve_tolerance);
    t.settings.dual_tolerance = static_cast<VeskScalar>(solve_tolerance);
    t.settings.max_iterations = 20000;

    ASSERT_EQ(vesk_solve_mpc(&t.solver), 0);
    const VeskWorkspace& w = t.work;
    const InputTrajectory u_ref = columns_from<InputTrajectory>(c.at("u"));
    const StateTrajectory x_ref = columns_from<StateTrajectory>(c.at("x"));
    const double du = (w.u - u_ref).cwiseAbs().maxCoeff();
    const double dx = (w.x - x_ref).cwiseAbs().maxCoeff();
    EXPECT_LE(du, tolerance_u);
    EXPECT_LE(dx, tolerance_x);

    // Active bounds hold exactly in the slacks, with the multiplier in rho*dual;
    // everything else lies strictly inside its box with a dual near zero.
    InputTrajectory u_multiplier = InputTrajectory::Zero();
    StateTrajectory x_multiplier = StateTrajectory::Zero();
    Eigen::Matrix<bool, INPUT_DIM, HORIZON - 1> u_active;
    Eigen::Matrix<bool, STATE_DIM, HORIZON> x_active;
    u_active.setConstant(false);
    x_active.setConstant(false);
    for (const nlohmann::json& bound : c.at("active_bounds")) {
      const int k = bound.at("k");
      const int e = bound.at("element");
      const double value = bound.at("bound");
      const double multiplier = bound.at("multiplier");
      if (bound.at("variable") == "u") {
        EXPECT_EQ(w.input_slack_new(e, k), value) << "u_" << k << "[" << e << "]";
        u_multiplier(e, k) = multiplier;
        u_active(e, k) = true;
      } else {
        EXPECT_EQ(w.state_slack_new(e, k), value) << "x_" << k << "[" << e << "]";
        x_multiplier(e, k) = multiplier;
        x_active(e, k) = true;
      }
    }
    for (int k = 0; k < HORIZON - 1; ++k)
      for (int e = 0; e < INPUT_DIM; ++e)
        if (!u_active(e, k)) {
          EXPECT_LT(std::abs(w.input_slack_new(e, k)), 0.5) << k << " " << e;
        }
    for (int k = 1; k < HORIZON; ++k)
      for (int e = 0; e < STATE_DIM; ++e)
        if (!x_active(e, k)) {
          EXPECT_LT(std::abs(w.state_slack_new(e, k)), 5.0) << k << " " << e;
        }
    const double rho = t.cache.rho;
    const double dual_gap = std::max((rho * w.input_dual - u_multiplier).cwiseAbs().maxCoeff(),
                                     (rho * w.state_dual - x_multiplier).cwiseAbs().maxCoeff());
    EXPECT_LE(dual_gap, tolerance_dual);
    std::printf(
        "%-20s iterations %5d  max|du| %.3g  max|dx| %.3g  max|rho*dual - multiplier| %.3g\n",
        name.c_str(), w.iteration, du, dx, dual_gap);
  }
}

TEST(SolveMpc, converged_call_reports_status_iteration_and_passing_residuals) {
  TestRecords t;
  load_case(t, 0);
  ASSERT_EQ(vesk_solve_mpc(&t.solver), 0);
  EXPECT_EQ(t.work.status, STATUS_CONVERGED);
  EXPECT_GT(t.work.iteration, 1);
  EXPECT_LT(t.work.iteration, t.settings.max_iterations);
  EXPECT_LT(t.work.state_primal_residual, 1e-3);
  EXPECT_LT(t.work.input_primal_residual, 1e-3);
  EXPECT_LT(t.work.state_dual_residual, 1e-3);
  EXPECT_LT(t.work.input_dual_residual, 1e-3);

  // One iteration fewer than it needed does not converge.
  const int needed = t.work.iteration;
  TestRecords capped;
  load_case(capped, 0);
  capped.settings.max_iterations = needed - 1;
  EXPECT_EQ(vesk_solve_mpc(&capped.solver), 1);
  EXPECT_EQ(capped.work.status, STATUS_IN_PROGRESS);
  EXPECT_EQ(capped.work.iteration, needed - 1);
  EXPECT_TRUE(same_bits(capped.work.state_slack, capped.work.state_slack_new));
  EXPECT_TRUE(same_bits(capped.work.input_slack, capped.work.input_slack_new));
  EXPECT_FALSE(capped.work.state_dual_residual < 1e-3 && capped.work.input_dual_residual < 1e-3 &&
               capped.work.state_primal_residual < 1e-3 &&
               capped.work.input_primal_residual < 1e-3);
}

TEST(SolveMpc, an_interval_of_two_tests_only_even_iterations) {
  bool saw_odd = false;
  // Float stops converging below about 1e-4.
  const std::vector<VeskScalar> tolerances =
      FLOAT_BUILD ? std::vector<VeskScalar>{1e-3, 6e-4, 3e-4, 2e-4, 1e-4}
                  : std::vector<VeskScalar>{1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 1e-6};
  for (VeskScalar tolerance : tolerances) {
    SCOPED_TRACE(tolerance);
    TestRecords every;
    load_case(every, 0);
    every.settings.primal_tolerance = every.settings.dual_tolerance = tolerance;
    every.settings.max_iterations = 1000;
    ASSERT_EQ(vesk_solve_mpc(&every.solver), 0);
    const int first_pass = every.work.iteration;

    TestRecords even;
    load_case(even, 0);
    even.settings = every.settings;
    even.settings.check_interval = 2;
    ASSERT_EQ(vesk_solve_mpc(&even.solver), 0);
    EXPECT_EQ(even.work.iteration % 2, 0);
    EXPECT_GE(even.work.iteration, first_pass);
    if (first_pass % 2 == 1) {
      saw_odd = true;
      TestRecords stopped;
      load_case(stopped, 0);
      stopped.settings = even.settings;
      stopped.settings.max_iterations = first_pass;
      EXPECT_EQ(vesk_solve_mpc(&stopped.solver), 1) << "iteration " << first_pass << " is odd";
    }
  }
  EXPECT_TRUE(saw_odd) << "no tolerance gave an odd first pass";
}

#if !VESK_SCALAR_IS_FLOAT
// The exact finish on the stored tables: the three reference optima (16
// input bounds binding in one, state and input bounds in another) to 1e-9,
// multipliers included, from a cold start.
TEST(Polish, reaches_the_reference_optima_exactly) {
  const nlohmann::json reference = read_reference();
  for (const nlohmann::json& c : reference.at("cases")) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    TestRecords t;
    load_case(t, c.at("window_rows").at(0).get<int>());
    for (int r = 0; r < STATE_DIM; ++r)
      t.work.x(r, 0) = c.at("x0").at(static_cast<std::size_t>(r)).get<double>();
    t.settings.primal_tolerance = t.settings.dual_tolerance = 1e-6;
    t.settings.max_iterations = 20000;
    ASSERT_EQ(polish_factor(t), VESK_OK);
    ASSERT_EQ(vesk_solve_mpc_polished(&t.solver, &t.factor), 0);
    const int iterations = t.work.iteration;
    const InputTrajectory u_ref = columns_from<InputTrajectory>(c.at("u"));
    const StateTrajectory x_ref = columns_from<StateTrajectory>(c.at("x"));
    const double du = (t.work.u - u_ref).cwiseAbs().maxCoeff();
    const double dx = (t.work.x - x_ref).cwiseAbs().maxCoeff();
    EXPECT_LE(du, 1e-9);
    EXPECT_LE(dx, 1e-9);
    InputTrajectory u_multiplier = InputTrajectory::Zero();
    StateTrajectory x_multiplier = StateTrajectory::Zero();
    for (const nlohmann::json& bound : c.at("active_bounds")) {
      const int k = bound.at("k"), e = bound.at("element");
      const double value = bound.at("bound");
      if (bound.at("variable") == "u") {
        u_multiplier(e, k) = bound.at("multiplier");
        EXPECT_EQ(t.work.input_slack_new(e, k), value);
      } else {
        x_multiplier(e, k) = bound.at("multiplier");
        EXPECT_EQ(t.work.state_slack_new(e, k), value);
      }
    }
    const double rho = t.cache.rho;
    const double gap = std::max((rho * t.work.input_dual - u_multiplier).cwiseAbs().maxCoeff(),
                                (rho * t.work.state_dual - x_multiplier).cwiseAbs().maxCoeff());
    EXPECT_LE(gap, 1e-8);
    EXPECT_EQ(t.work.status, STATUS_CONVERGED);
    std::printf("%-20s polished at iteration %4d: max|du| %.1e max|dx| %.1e multipliers %.1e\n",
                name.c_str(), iterations, du, dx, gap);
  }
}

// With the library's own cache the polished point is the iteration's fixed
// point: one more plain iteration leaves it where it is.
TEST(Polish, a_polished_solve_is_a_fixed_point_of_the_iteration) {
  TestRecords t;
  load_case(t, 0);
  t.work.x.col(0).setZero();  // the warm-up from rest: input bounds bind
  ASSERT_EQ(vesk_compute_cache(&t.solver, rho_value), VESK_OK);
  t.settings.max_iterations = 20000;
  ASSERT_EQ(polish_factor(t), VESK_OK);
  ASSERT_EQ(vesk_solve_mpc_polished(&t.solver, &t.factor), 0);
  const TestRecords polished(t);
  t.settings.max_iterations = 1;
  vesk_solve_mpc(&t.solver);
  EXPECT_LE((t.work.u - polished.work.u).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LE((t.work.x - polished.work.x).cwiseAbs().maxCoeff(), 1e-9);
}

// The workspace says how the latest solve ended: at a polish, or not. A
// problem already at its optimum is polished by the try before the first
// iteration, on the set its slacks hold (none).
TEST(Polish, the_workspace_says_whether_the_latest_solve_ended_at_a_polish) {
  TestRecords t;
  load_case(t, 0);
  t.work.x.col(0).setZero();
  t.settings.max_iterations = 20000;
  ASSERT_EQ(polish_factor(t), VESK_OK);
  ASSERT_EQ(vesk_solve_mpc_polished(&t.solver, &t.factor), 0);
  EXPECT_EQ(t.work.polished, 1);
  EXPECT_GE(t.work.polish_tries, 1);
  EXPECT_GE(t.work.polish_solves, t.work.polish_tries);
  EXPECT_EQ(t.work.polish_refusals, t.work.polish_tries - 1);
  ASSERT_EQ(vesk_solve_mpc(&t.solver), 0);
  EXPECT_EQ(t.work.polished, 0) << "a plain solve after a polished one";
  EXPECT_EQ(t.work.polish_tries + t.work.polish_solves + t.work.polish_refusals, 0);

  TestRecords at_rest;
  load_case(at_rest, 0);
  at_rest.work.x.col(0).setZero();
  at_rest.work.Xref.setZero();
  ASSERT_EQ(polish_factor(at_rest), VESK_OK);
  ASSERT_EQ(vesk_solve_mpc_polished(&at_rest.solver, &at_rest.factor), 0);
  EXPECT_EQ(at_rest.work.iteration, 0);
  EXPECT_EQ(at_rest.work.polished, 1);
  EXPECT_EQ(at_rest.work.polish_tries, 1);
  EXPECT_EQ(at_rest.work.polish_hot_tries, 1);
  EXPECT_EQ(at_rest.work.polish_hot_refusals, 0);
}

// From the optimum of the warm-up from rest (a polished warm-up, whose set
// a second polish accepts again), each row spoils one thing. A wrong first
// set is mended by the try; a problem with no KKT point, a NaN or a stale
// factorisation is refused, the workspace unchanged to the byte. Every
// accepted point passes the independent check.
TEST(Polish, mends_a_wrong_set_and_refuses_what_has_no_kkt_point) {
  struct Row {
    const char* name;
    void (*plant)(TestRecords&);
    int expected;
  };
  const Row rows[] = {
      {"nothing spoilt", [](TestRecords&) {}, 0},
      {"a cold start: nothing held at first",
       [](TestRecords& t) {
         t.work.input_dual.setZero();
         t.work.state_dual.setZero();
         t.work.u.setZero();
         t.work.x.rightCols<HORIZON - 1>().setZero();
       },
       0},
      {"every input held at its upper bound at first",
       [](TestRecords& t) { t.work.input_dual.setConstant(10.0); }, 0},
      {"a free input held at a bound at first",
       [](TestRecords& t) {
         for (int k = 0; k < HORIZON - 1; ++k)
           for (int i = 0; i < INPUT_DIM; ++i)
             if (std::abs(t.work.u(i, k)) < 0.4) {
               t.work.input_dual(i, k) = 1.0;
               return;
             }
       },
       0},
      // Inputs 0 and 1 of u_0 are held; bounds on three states of x_1 where
      // the optimum has them leave the optimum as it is, but only two of
      // them can be held at once: the third is implied by the others and the
      // held inputs, a zero pivot, and is judged as a free variable.
      {"three held states of x_1 where two free inputs move it",
       [](TestRecords& t) {
         for (int j : {0, 4, 8}) {
           t.work.state_min(j, 1) = t.work.x(j, 1);
           t.work.state_dual(j, 1) = -1.0;
         }
       },
       0},
      // No input in its box reaches it: the try must give up.
      {"a state box at knot 1 that no input reaches",
       [](TestRecords& t) {
         t.work.state_min(2, 1) = 4.8;
         t.work.state_max(2, 1) = 4.9;
       },
       1},
      // The projection puts the slack on the upper bound of a crossed box,
      // but no point lies in it.
      {"a crossed input box", [](TestRecords& t) { t.work.input_min(0, 0) = 0.9; }, 1},
      // Judged on its own side only, a held input would pass (the fuzz target
      // found this one).
      {"a NaN lower bound of an input held at its upper one",
       [](TestRecords& t) { t.work.input_min(0, 0) = NaN; }, 1},
      {"NaN in the reference", [](TestRecords& t) { t.work.Xref(1, 4) = NaN; }, 1},
      {"NaN in the initial state", [](TestRecords& t) { t.work.x(2, 0) = NaN; }, 1},
      {"NaN in the model", [](TestRecords& t) { t.work.Adyn(3, 3) = NaN; }, 1},
      {"NaN in the weights", [](TestRecords& t) { t.work.R(1) = NaN; }, 1},
      {"a model changed after the factorisation",
       [](TestRecords& t) { t.work.Bdyn(0, 0) *= VeskScalar(1.0 + 1e-12); }, 1},
      {"a terminal weight changed after the factorisation",
       [](TestRecords& t) {
#if VESK_STAGE_CACHE
         t.cache.QN(0, 0) += 1e-9;
#else
         t.cache.Pinf(0, 0) += 1e-9;
#endif
       },
       1},
      {"no factorisation", [](TestRecords& t) { t.factor.ready = 0; }, 1},
      // Pinf shifted with it, so that the QP stays (nearly) the same (and
      // the factorisation recomputed for it) and only the duals, multiplier
      // / rho, overflow.
      {"a rho so small that the duals overflow",
       [](TestRecords& t) {
         t.cache.Pinf.diagonal().array() -= t.cache.rho;
         t.cache.rho = 1e-310;
         ASSERT_EQ(polish_factor(t), VESK_OK);
       },
       1},
  };
  TestRecords solved;
  load_case(solved, 20);  // from rest, its optimum holds 16 input bounds
  solved.work.x.col(0).setZero();
  solved.settings.max_iterations = 20000;
  ASSERT_EQ(polish_factor(solved), VESK_OK);
  ASSERT_EQ(vesk_solve_mpc_polished(&solved.solver, &solved.factor), 0);
  ASSERT_EQ(solved.work.polished, 1);
  ASSERT_EQ(solved.work.input_slack_new(0, 0), 0.5);
  ASSERT_EQ(solved.work.input_slack_new(1, 0), 0.5);
  ASSERT_LT(std::abs(solved.work.u(2, 0)), 0.5);
  ASSERT_LT(std::abs(solved.work.u(3, 0)), 0.5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRecords t(solved);
    row.plant(t);
    unsigned char before[sizeof(VeskWorkspace)];
    std::memcpy(before, &t.work, sizeof before);
    ASSERT_EQ(vesk_polish(&t.solver, &t.factor), row.expected);
    if (row.expected == 1) {
      EXPECT_EQ(std::memcmp(before, &t.work, sizeof before), 0);
    } else {
      const PolishCheck check = check_polished_point(t.solver);
      EXPECT_EQ(check.failure, nullptr) << check.failure << " at knot " << check.k;
      EXPECT_LE((t.work.u - solved.work.u).cwiseAbs().maxCoeff(), 1e-9);
      EXPECT_LE((t.work.x - solved.work.x).cwiseAbs().maxCoeff(), 1e-9);
    }
  }
}
#endif

#endif

#ifdef VESK_CLOSED_LOOP_DATA
// The problem's closed loops under exact MPC, each step's QP solved
// independently (tools/closed_loop_reference.py): the loop run with `solve`,
// warm-started (and shifted between steps if asked), each step compared with
// its optimum, the plant moved with the solved u[:,0]. The data starts at
// rest, or outside the state box, and carries each step's input reference.
struct LoopAgainstOptima {
  std::size_t steps = 0;
  double worst_u = 0.0, worst_x = 0.0, worst_plant = 0.0;
  int worst_iterations = 0, worst_after_first = 0, active_steps = 0, polished = 0;
  int tries = 0, solves = 0, refusals = 0, worst_solves = 0;  // the polish's counters
};

std::vector<std::string> closed_loop_files() {
  std::vector<std::string> files;
  const std::string list = VESK_CLOSED_LOOP_DATA;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find('|', start), list.size());
    files.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

// The plant's state in the units of the tolerances, 1 without the per-stage
// cache.
StateVector plant_scale(const VeskCache& cache) {
#if VESK_STAGE_CACHE
  return cache.state_scale;
#else
  (void)cache;
  return StateVector::Ones();
#endif
}

using Solve = int (*)(VeskSolver*, const VeskPolishFactor*);
int plain_solve(VeskSolver* solver, const VeskPolishFactor*) { return vesk_solve_mpc(solver); }

void run_against_optima(const std::string& path, Solve solve, bool shift, LoopAgainstOptima& r) {
  std::ifstream file(path);
  ASSERT_TRUE(file.good()) << path;
  const nlohmann::json data = nlohmann::json::parse(file);
  ASSERT_EQ(data.at("horizon").get<int>(), HORIZON);
  TestRecords t;
  vesk_load_problem(&t.cache, &t.work);
  vesk_profile_settings(&t.settings);
  t.settings.primal_tolerance = 1e-9;
  t.settings.dual_tolerance = 1e-9;
  t.settings.max_iterations = 200000;
#if VESK_STAGE_CACHE
  // The default settings' scale and adaptive penalty, from the problem's rho.
  ASSERT_EQ(vesk_update_stage_cache(&t.solver), VESK_OK);
#endif
  ASSERT_EQ(polish_factor(t), VESK_OK);
  StateVector x = columns_from<StateVector>(nlohmann::json::array({data["steps"][0]["x0"]}));
  r.steps = data.at("steps").size();
  for (const nlohmann::json& step : data.at("steps")) {
    const int i = step.at("step");
    SCOPED_TRACE("step " + std::to_string(i));
    const StateVector x0 = columns_from<StateVector>(nlohmann::json::array({step.at("x0")}));
    r.worst_plant =
        std::max(r.worst_plant, (x - x0).cwiseQuotient(plant_scale(t.cache)).cwiseAbs().maxCoeff());
    t.work.x.col(0) = x;
    vesk_load_reference_window(&t.work, i);
    const InputTrajectory uref = columns_from<InputTrajectory>(step.at("uref"));
#if !VESK_BUILTIN_PROBLEM
    // The generated table holds the file's input reference as the tool read it.
    ASSERT_TRUE(t.work.Uref == uref);
#endif
    t.work.Uref = uref;  // the built-in tables have none; the data may
    ASSERT_EQ(solve(&t.solver, &t.factor), 0);
    r.polished += t.work.polished;
    r.tries += t.work.polish_tries;
    r.solves += t.work.polish_solves;
    r.refusals += t.work.polish_refusals;
    r.worst_solves = std::max(r.worst_solves, t.work.polish_solves);
    r.worst_iterations = std::max(r.worst_iterations, t.work.iteration);
    if (i > 0) r.worst_after_first = std::max(r.worst_after_first, t.work.iteration);
    r.active_steps += step.at("active_bounds").get<int>() > 0 ? 1 : 0;
    const InputTrajectory u_ref = columns_from<InputTrajectory>(step.at("u"));
    const StateTrajectory x_ref = columns_from<StateTrajectory>(step.at("x"));
#if VESK_STAGE_CACHE
    // In the units the tolerances apply in: each element over its scale.
    const StateVector sx = t.cache.state_scale.cwiseInverse();
    const InputVector su = t.cache.input_scale.cwiseInverse();
#else
    const StateVector sx = StateVector::Ones();
    const InputVector su = InputVector::Ones();
#endif
    r.worst_u = std::max(r.worst_u, (su.asDiagonal() * (t.work.u - u_ref)).cwiseAbs().maxCoeff());
    r.worst_x = std::max(r.worst_x, (sx.asDiagonal() * (t.work.x - x_ref)).cwiseAbs().maxCoeff());
    const StateVector next = t.work.Adyn * x + t.work.Bdyn * t.work.u.col(0);
    x = next;
    if (shift) vesk_shift_warm_start(&t.work);
  }
}
#endif

#if defined(VESK_CLOSED_LOOP_DATA) && !VESK_BUILTIN_PROBLEM
// With a problem file's own, self-consistent cache the solver reaches the
// optima to its tolerance, step after step, warm-started, with input and
// state bounds binding.
TEST(SolveMpc, closed_loop_follows_the_independent_qp_optima) {
  for (const std::string& path : closed_loop_files()) {
    SCOPED_TRACE(path);
    LoopAgainstOptima r;
    ASSERT_NO_FATAL_FAILURE(run_against_optima(path, plain_solve, false, r));
    EXPECT_GE(r.active_steps, 5) << "bounds must bind in the data";
    // Measured at tolerance 1e-9: 1.2e-7 in u (inputs reach 4), 1e-8 in x,
    // unscaled; with the per-stage cache's scale, in scaled units.
    EXPECT_LE(r.worst_u, 5e-7);
    EXPECT_LE(r.worst_x, 5e-8);
    EXPECT_LE(r.worst_plant, 5e-8);
    std::printf(
        "%zu steps (%d with active bounds): max |u - optimum| %.2e, max |x - optimum| %.2e, "
        "plant %.2e, worst %d iterations\n",
        r.steps, r.active_steps, r.worst_u, r.worst_x, r.worst_plant, r.worst_iterations);
  }
}
#endif

#if defined(VESK_CLOSED_LOOP_DATA) && VESK_BUILTIN_PROBLEM
// The built-in tables agree with each other only to about 2e-4, so the plain
// iteration's fixed point lies near the optima, not on them (the bounds of
// tests/data/mpc_cases.json); from outside the box it must still converge.
TEST(SolveMpc, closed_loop_from_outside_the_box_converges_near_the_optima) {
  for (const std::string& path : closed_loop_files()) {
    if (path.find("outside_box") == std::string::npos) continue;
    SCOPED_TRACE(path);
    LoopAgainstOptima r;
    ASSERT_NO_FATAL_FAILURE(run_against_optima(path, plain_solve, false, r));
    EXPECT_LE(r.worst_u, 2e-4);
    EXPECT_LE(r.worst_x, 5e-3);
    std::printf("%zu steps: max |u - optimum| %.2e, max |x - optimum| %.2e, worst %d iterations\n",
                r.steps, r.worst_u, r.worst_x, r.worst_iterations);
  }
}
#endif

#ifdef VESK_CLOSED_LOOP_DATA
// The polished solve in the problem's closed loop from rest, warm starts
// shifted: exact at every step. On the built-in tables step 0 is the warm-up
// from rest (16 input bounds bind), and the plain iteration's fixed point lies
// 4e-4 from these optima, the tables' own rounding: only the polish is exact.
TEST(Polish, closed_loop_is_exact_at_every_step) {
  for (const std::string& path : closed_loop_files()) {
    SCOPED_TRACE(path);
    LoopAgainstOptima r;
    ASSERT_NO_FATAL_FAILURE(run_against_optima(path, vesk_solve_mpc_polished, true, r));
    EXPECT_LE(r.worst_u, 1e-9);
    EXPECT_LE(r.worst_x, 1e-9);
    std::printf(
        "%zu steps, %d polished: max |u - optimum| %.2e, max |x - optimum| %.2e, "
        "worst %d iterations, %d after step 0; polish: %d tries, %d solves (worst step %d), "
        "%d refused\n",
        r.steps, r.polished, r.worst_u, r.worst_x, r.worst_iterations, r.worst_after_first, r.tries,
        r.solves, r.worst_solves, r.refusals);
  }
}
#endif

#if VESK_STAGE_CACHE
// A stiff terminal weight, QN = w I (how a soft terminal constraint is
// written), on the problem's closed loop from rest at the per-stage
// defaults and tolerance 1e-6. The sweeps' rounding grows with w, and a
// fixed stationarity test (1e-10 of the terms summed) refused every try
// on the 12-state model from w = 1e5 on (4 of 4 at 1e5, 8 of 8 at 1e8);
// the test follows the factorisation's condition now, which is the one the
// independent check computes on its own, and every polish accepted passes
// that check. (With one input the condition is 1, and so is the test.)
TEST(Polish, a_stiff_terminal_weight_still_polishes) {
  const double WEIGHTS[] = {1e3, 1e5, 1e8, 1e10};
  std::string unmet;
  for (const double weight : WEIGHTS) {
    SCOPED_TRACE("w = " + std::to_string(weight));
    TestRecords t;
    load_case(t, 0);
    // From rest where the box holds it (the quadrotor's case), else from
    // the reference's start.
    if ((t.work.state_min.col(1).array() <= 0).all() &&
        (t.work.state_max.col(1).array() >= 0).all())
      t.work.x.col(0).setZero();
    t.settings.primal_tolerance = t.settings.dual_tolerance = VeskScalar(1e-6);
    t.settings.max_iterations = 5000;
    Eigen::Matrix<double, STATE_DIM, STATE_DIM> QN =
        Eigen::Matrix<double, STATE_DIM, STATE_DIM>::Identity() * weight;
    ASSERT_EQ(vesk_compute_stage_cache(&t.solver, QN.data()), VESK_OK);
    ASSERT_EQ(polish_factor(t), VESK_OK);
    const double condition = polish_check_condition(t.solver);
    EXPECT_NEAR(t.factor.condition, condition, 1e-6 * condition);
    // Steps that tried a polish, and those of them that ended at one.
    int tried = 0, polished = 0, tries = 0, refusals = 0, infeasible = 0;
    constexpr int STEPS = 10;
    for (int step = 0; step < STEPS; ++step) {
      ASSERT_EQ(vesk_load_reference_window(&t.work, step), VESK_OK);
      const int code = vesk_solve_mpc_polished(&t.solver, &t.factor);
      infeasible += code == VESK_INFEASIBLE ? 1 : 0;
      tried += t.work.polish_tries > 0 ? 1 : 0;
      tries += t.work.polish_tries;
      refusals += t.work.polish_refusals;
      if (code == VESK_SOLVED && t.work.polished == 1) {
        ++polished;
        const PolishCheck c = check_polished_point(t.solver);
        EXPECT_EQ(c.failure, nullptr) << "step " << step << ": " << c.failure << " at knot " << c.k;
      }
      VeskScalar command[INPUT_DIM];
      vesk_first_input(&t.solver, command);
      const InputVector u = Eigen::Map<const InputVector>(command);
      const StateVector next = t.work.Adyn * t.work.x.col(0) + t.work.Bdyn * u;
      t.work.x.col(0) = next;
    }
    std::printf(
        "w %.0e: condition %.1e, %d of %d steps tried a polish, %d ended at one (%d tries, "
        "%d refused)\n",
        weight, condition, tried, STEPS, polished, tries, refusals);
    if (infeasible > 0 || tried == 0) {
      char w[16];
      std::snprintf(w, sizeof w, "%.0e", weight);
      unmet += std::string("; at w ") + w + ": " +
               (infeasible > 0 ? "steps proved infeasible" : "no step needed a polish");
      continue;
    }
    // At 1e10 the held bounds' own system, not stationarity, refuses most
    // tries (bounds it finds implied lie outside their boxes).
    if (weight <= 1e5) {
      EXPECT_EQ(polished, tried);
    }
    if (weight <= 1e8) {
      EXPECT_GE(polished, tried * 8 / 10);
    }
  }
  if (!unmet.empty()) GTEST_SKIP() << NOT_APPLICABLE << "the closed loop " << unmet.substr(2);
}
#endif

struct NanRow {
  const char* name;
  void (*plant)(TestRecords&);
};

const NanRow NAN_ROWS[] = {
    {"initial state", [](TestRecords& t) { t.work.x(4 % STATE_DIM, 0) = NaN; }},
    {"reference", [](TestRecords& t) { t.work.Xref(1 % STATE_DIM, HORIZON / 2) = NaN; }},
    {"state weight", [](TestRecords& t) { state_weight_in_use(t.work, 3 % STATE_DIM) = NaN; }},
    {"model", [](TestRecords& t) { t.work.Adyn(2 % STATE_DIM, 7 % STATE_DIM) = NaN; }},
#if VESK_STAGE_CACHE
    {"terminal linear cost", [](TestRecords& t) { t.cache.terminal_linear(0, 0) = NaN; }},
    {"a stage's gain", [](TestRecords& t) { t.cache.stage[HORIZON / 2].K(0, 0) = NaN; }},
    {"a stage's transposed gain",
     [](TestRecords& t) { t.cache.stage[HORIZON / 2].Kt(0, 0) = NaN; }},
#else
    {"cost-to-go", [](TestRecords& t) { t.cache.Pinf(0, 0) = NaN; }},
#endif
    {"input dual",
     [](TestRecords& t) { t.work.input_dual(1 % INPUT_DIM, 1 % (HORIZON - 1)) = NaN; }},
    {"state dual", [](TestRecords& t) { t.work.state_dual(9 % STATE_DIM, 3 % HORIZON) = NaN; }},
};

TEST(SolveMpc, a_NaN_that_persists_never_converges) {
  for (const NanRow& row : NAN_ROWS) {
    SCOPED_TRACE(row.name);
    TestRecords t;
    load_case(t, 0);
    t.settings.max_iterations = 200;
    row.plant(t);
    EXPECT_EQ(vesk_solve_mpc(&t.solver), 1);
    EXPECT_EQ(t.work.status, STATUS_IN_PROGRESS);
  }
}

TEST(SolveMpc, no_iterations_runs_nothing) {
  for (std::int32_t max_iterations : {0, -5}) {
    TestRecords t;
    fill_random(t, 71);
    t.settings.max_iterations = max_iterations;
    TestRecords expected(t);
    EXPECT_EQ(vesk_solve_mpc(&t.solver), 1);
    expected.work.status = STATUS_IN_PROGRESS;
    expected.work.iteration = 0;
    expected.work.polished = 0;
    expected.work.polish_tries = expected.work.polish_solves = expected.work.polish_refusals = 0;
    expect_workspace(t.work, expected.work);
  }
}

#if VESK_BUILTIN_PROBLEM && VESK_HORIZON == 10
// The real-time mode: from rest, the warm start shifted, a fixed budget a
// step and the clipped command applied. Measured: budget 25 costs 1.4 % over
// the unlimited loop (tolerance 1e-5); a regression guard with a margin.
// Float at 1e-3: from rest some steps stall at 1e-4, and a few at 3e-4.
struct ClosedLoop {
  double cost = 0.0;
  int converged = 0;
  double worst_command_gap = 0.0;  // converged steps: max |command - u[:,0]|
};

ClosedLoop closed_loop_from_rest(int budget, bool shift) {
  TestRecords t;
  vesk_load_problem(&t.cache, &t.work);
  vesk_profile_settings(&t.settings);
  t.settings.primal_tolerance = t.settings.dual_tolerance = VeskScalar(FLOAT_BUILD ? 1e-3 : 1e-5);
  t.settings.max_iterations = budget;
  static ReferenceTable reference;
  vesk_load_reference(&reference);
  StateVector x = StateVector::Zero();
  ClosedLoop loop;
  for (int i = 0; i + HORIZON <= REF_LENGTH; ++i) {
    t.work.x.col(0) = x;
    t.work.Xref = reference.middleCols<HORIZON>(i);
    const int status = vesk_solve_mpc(&t.solver);
    InputVector command;
    vesk_first_input(&t.solver, command.data());
    if (status == 0) {
      ++loop.converged;
      loop.worst_command_gap =
          std::max(loop.worst_command_gap,
                   static_cast<double>((command - t.work.u.col(0)).cwiseAbs().maxCoeff()));
    }
    const StateVector error = x - reference.col(i);
    loop.cost += static_cast<double>(error.dot(t.work.Q.asDiagonal() * error) +
                                     command.dot(t.work.R.asDiagonal() * command));
    const StateVector next = t.work.Adyn * x + t.work.Bdyn * command;
    x = next;
    if (shift) vesk_shift_warm_start(&t.work);
  }
  return loop;
}

TEST(SolveMpc, a_budget_of_25_from_rest_costs_little_more_than_solving_exactly) {
  const ClosedLoop exact = closed_loop_from_rest(100000, true);
  EXPECT_EQ(exact.converged, REF_LENGTH - HORIZON + 1);
  EXPECT_LT(exact.worst_command_gap, FLOAT_BUILD ? 1e-3 : 1e-5);
  const ClosedLoop budget = closed_loop_from_rest(25, true);
  std::printf("cost: unlimited %.6f, budget 25 %.6f (ratio %.4f)\n", exact.cost, budget.cost,
              budget.cost / exact.cost);
  EXPECT_LE(budget.cost, 1.03 * exact.cost);
}

TEST(SolveMpc, warm_start_needs_fewer_iterations_on_the_next_window) {
  TestRecords warm;
  load_case(warm, 0);
  ASSERT_EQ(vesk_solve_mpc(&warm.solver), 0);
  // Plant step with the first input, then the next window.
  const StateVector next =
      warm.work.Adyn * warm.work.x.col(0) + warm.work.Bdyn * warm.work.u.col(0);
  TestRecords cold;
  load_case(cold, 1);
  for (TestRecords* t : {&warm, &cold}) {
    t->work.x.col(0) = next;
    vesk_load_reference_window(&t->work, 1);
    ASSERT_EQ(vesk_solve_mpc(&t->solver), 0);
  }
  EXPECT_LT(warm.work.iteration, cold.work.iteration);
  EXPECT_LE((warm.work.u - cold.work.u).cwiseAbs().maxCoeff(), 1e-2);
}

#endif

}  // namespace

// The one setup call against the steps it stands for, done by hand: the
// same records to the byte, and a refusal that leaves them as they were.
TEST(Setup, brings_scale_stages_and_polish_factor_up_to_date_or_refuses_untouched) {
  auto prepared = [](TestRecords& t) {
    // Byte comparisons below: padding zero too.
    std::memset(static_cast<void*>(&t.cache), 0, sizeof t.cache);
    vesk_load_problem(&t.cache, &t.work);
    vesk_default_settings(&t.settings);
    ASSERT_EQ(vesk_load_reference_window(&t.work, 0), VESK_OK);
    t.work.x.col(0) = t.work.Xref.col(0);
    // Bounds changed after loading: a stale scale would go unnoticed.
    t.work.state_min.row(0).array() -= VeskScalar(0.75);
    t.work.input_max.row(INPUT_DIM - 1).array() += VeskScalar(0.25);
  };
  TestRecords by_hand, setup;
  prepared(by_hand);
  prepared(setup);
#if VESK_STAGE_CACHE
  ASSERT_EQ(vesk_update_stage_cache(&by_hand.solver), VESK_OK);
#endif
  ASSERT_EQ(vesk_compute_polish_factor(&by_hand.solver, &by_hand.factor), VESK_OK);
  ASSERT_EQ(vesk_setup(&setup.solver, &setup.factor), VESK_OK);
  EXPECT_EQ(std::memcmp(&by_hand.cache, &setup.cache, sizeof(VeskCache)), 0);
  EXPECT_EQ(std::memcmp(&by_hand.factor, &setup.factor, sizeof(VeskPolishFactor)), 0);
  EXPECT_EQ(setup.factor.ready, 1);

  // Without a factor to fill, the rest is the same.
  TestRecords plain;
  prepared(plain);
  ASSERT_EQ(vesk_setup(&plain.solver, nullptr), VESK_OK);
  EXPECT_EQ(std::memcmp(&by_hand.cache, &plain.cache, sizeof(VeskCache)), 0);
  EXPECT_EQ(plain.factor.ready, 0);

  // Bad data: refused with the check's code, nothing written.
  struct Fault {
    const char* name;
    void (*apply)(TestRecords&);
  };
  const Fault faults[] = {
      {"a NaN state weight",
       [](TestRecords& t) {
         state_weight_in_use(t.work, 0) = std::numeric_limits<VeskScalar>::quiet_NaN();
       }},
      {"crossed input bounds",
       [](TestRecords& t) { t.work.input_min(0, 1) = t.work.input_max(0, 1) + 1; }},
      {"a negative tolerance", [](TestRecords& t) { t.settings.dual_tolerance = -1e-6; }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    TestRecords t;
    prepared(t);
    fault.apply(t);
    const int expected = vesk_check_problem(&t.solver);
    ASSERT_NE(expected, VESK_OK);
    static unsigned char cache_before[sizeof(VeskCache)], factor_before[sizeof(VeskPolishFactor)];
    std::memcpy(cache_before, &t.cache, sizeof cache_before);
    std::memcpy(factor_before, &t.factor, sizeof factor_before);
    EXPECT_EQ(vesk_setup(&t.solver, &t.factor), expected);
    EXPECT_EQ(std::memcmp(cache_before, &t.cache, sizeof cache_before), 0);
    EXPECT_EQ(std::memcmp(factor_before, &t.factor, sizeof factor_before), 0);
  }
}

// The default settings with the polished solve: the optimum itself, where
// the reference optimum is known.
TEST(Setup, the_default_settings_end_a_polished_solve_at_the_polish) {
  TestRecords t;
  vesk_load_problem(&t.cache, &t.work);
  vesk_default_settings(&t.settings);
  ASSERT_EQ(vesk_load_reference_window(&t.work, 0), VESK_OK);
  t.work.x.col(0).setZero();
  if (vesk_check_problem(&t.solver) != VESK_OK)
    GTEST_SKIP() << "the start from rest fails the check";
  ASSERT_EQ(vesk_setup(&t.solver, &t.factor), VESK_OK);
  const int result = vesk_solve_mpc_polished(&t.solver, &t.factor);
  if (result == VESK_INFEASIBLE) {
    GTEST_SKIP() << "not applicable to this problem: from rest no input sequence keeps its hard "
                    "state box, so there is no optimum to end at";
  }
  ASSERT_EQ(result, VESK_SOLVED) << vesk_solve_message(result);
  EXPECT_EQ(t.work.polished, 1);
}
