// Bad input: the problem check's findings, the solve's refusals, and the
// iteration counter at the ends of its range.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "admm_internal.h"
#include "random_problem.h"
#include "test_support.h"

namespace {

constexpr VeskScalar INF = std::numeric_limits<VeskScalar>::infinity();
// Ordered comparisons with a NaN are false, so a check written only as value <= 0 would let it
// pass. That is why NaN has rows of its own beside the negative values.
const VeskScalar NaN = std::numeric_limits<VeskScalar>::quiet_NaN();

// Random records that pass the check: the initial state inside the state
// box of +-0.6, the weights of a convex QP, everything else as fill_random
// leaves it.
TestRecords valid_records() {
  TestRecords t;
  fill_random(t, 91);
  t.work.x.col(0) *= 0.5;
  t.work.Q = t.work.Q.cwiseAbs();
  // The 0.1 is added after the absolute value, so each input weight is at least 0.1 even where the
  // random entry is 0. Q gets no such floor because a zero state weight passes the check.
  t.work.R = t.work.R.cwiseAbs().array() + VeskScalar(0.1);
  return t;
}

// One case: plant edits a set of valid records and code is what vesk_check_problem must return for
// the result. plant is a plain function pointer, so a row's lambda cannot capture; it can use INF
// and NaN because they live at namespace scope.
struct CheckRow {
  const char* name;
  void (*plant)(TestRecords&);
  int code;
};

const CheckRow CHECK_ROWS[] = {
    {"valid", [](TestRecords&) {}, VESK_OK},
    {"rho zero", [](TestRecords& t) { t.cache.rho = 0.0; }, VESK_ERROR_RHO},
    {"rho negative zero", [](TestRecords& t) { t.cache.rho = -0.0; }, VESK_ERROR_RHO},
    {"rho negative", [](TestRecords& t) { t.cache.rho = -1.0; }, VESK_ERROR_RHO},
    {"rho NaN", [](TestRecords& t) { t.cache.rho = NaN; }, VESK_ERROR_RHO},
    {"rho infinite", [](TestRecords& t) { t.cache.rho = INF; }, VESK_ERROR_RHO},
    {"primal tolerance NaN", [](TestRecords& t) { t.settings.primal_tolerance = NaN; },
     VESK_ERROR_TOLERANCE},
    {"dual tolerance negative", [](TestRecords& t) { t.settings.dual_tolerance = -1e-3; },
     VESK_ERROR_TOLERANCE},
    {"tolerance zero: never converges, but is no fault",
     [](TestRecords& t) { t.settings.primal_tolerance = 0.0; }, VESK_OK},
    {"Adyn NaN", [](TestRecords& t) { at(t.work.Adyn, 3, 7) = NaN; }, VESK_ERROR_MODEL_NOT_FINITE},
    {"Bdyn infinite", [](TestRecords& t) { at(t.work.Bdyn, 5, 2) = -INF; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"Q NaN", [](TestRecords& t) { at(t.work.Q, 4, 0) = NaN; }, VESK_ERROR_MODEL_NOT_FINITE},
    {"R infinite", [](TestRecords& t) { at(t.work.R, 1, 0) = INF; }, VESK_ERROR_MODEL_NOT_FINITE},
    // rho would make the ADMM subproblem convex for these; the QP stays not.
    {"R negative", [](TestRecords& t) { at(t.work.R, 2, 0) = -0.9 * t.cache.rho; },
     VESK_ERROR_INPUT_WEIGHT},
    {"R zero", [](TestRecords& t) { at(t.work.R, 3, 0) = 0.0; }, VESK_ERROR_INPUT_WEIGHT},
    {"R negative zero", [](TestRecords& t) { at(t.work.R, 0, 0) = -0.0; }, VESK_ERROR_INPUT_WEIGHT},
    {"Q negative", [](TestRecords& t) { at(t.work.Q, 5, 0) = -0.9 * t.cache.rho; },
     VESK_ERROR_STATE_WEIGHT},
    {"Q zero or negative zero: a state without weight is no fault",
     [](TestRecords& t) {
       at(t.work.Q, 7, 0) = 0.0;
       at(t.work.Q, 8, 0) = -0.0;
     },
     VESK_OK},
    {"R tiny but positive is no fault",
     [](TestRecords& t) { at(t.work.R, 1, 0) = std::numeric_limits<VeskScalar>::denorm_min(); },
     VESK_OK},
    {"Kinf NaN", [](TestRecords& t) { at(t.cache.Kinf, 2, 9) = NaN; }, VESK_ERROR_CACHE_NOT_FINITE},
    {"Pinf infinite", [](TestRecords& t) { at(t.cache.Pinf, 11, 11) = INF; },
     VESK_ERROR_CACHE_NOT_FINITE},
    {"Quu_inv NaN", [](TestRecords& t) { at(t.cache.Quu_inv, 3, 1) = NaN; },
     VESK_ERROR_CACHE_NOT_FINITE},
    {"AmBKt NaN", [](TestRecords& t) { at(t.cache.AmBKt, 0, 6) = NaN; },
     VESK_ERROR_CACHE_NOT_FINITE},
#if VESK_STAGE_CACHE
    // The sweep reads a stage's transposed gain, the rollout its gain.
    {"a stage's Kt NaN", [](TestRecords& t) { at(t.cache.stage[HORIZON / 2].Kt, 7, 1) = NaN; },
     VESK_ERROR_CACHE_NOT_FINITE},
    {"a stage's K changed without its Kt",
     [](TestRecords& t) { at(t.cache.stage[HORIZON / 2].K, 1, 3) += VeskScalar(0.5); },
     VESK_ERROR_CACHE_NOT_FINITE},
#endif
    {"Xref infinite", [](TestRecords& t) { at(t.work.Xref, 6, 9) = INF; },
     VESK_ERROR_REFERENCE_NOT_FINITE},
    {"x[:,0] NaN", [](TestRecords& t) { at(t.work.x, 8, 0) = NaN; },
     VESK_ERROR_INITIAL_STATE_NOT_FINITE},
    {"state dual NaN", [](TestRecords& t) { at(t.work.state_dual, 2, 4) = NaN; },
     VESK_ERROR_WARM_START_NOT_FINITE},
    {"input slack infinite", [](TestRecords& t) { at(t.work.input_slack, 1, 3) = INF; },
     VESK_ERROR_WARM_START_NOT_FINITE},
    {"new state slack NaN", [](TestRecords& t) { at(t.work.state_slack_new, 0, 9) = NaN; },
     VESK_ERROR_WARM_START_NOT_FINITE},
    // Fields that every solve overwrites before reading them are not checked.
    {"NaN where the solve writes first",
     [](TestRecords& t) {
       at(t.work.x, 4, 5 % (HORIZON - 1) + 1) = NaN;
       at(t.work.u, 0, 0) = NaN;
       at(t.work.q, 1, 1) = NaN;
       at(t.work.r, 2, 2) = NaN;
       at(t.work.p, 3, 3) = NaN;
       at(t.work.d, 0, 4) = NaN;
     },
     VESK_OK},
    {"input bound NaN", [](TestRecords& t) { at(t.work.input_min, 3, 8) = NaN; },
     VESK_ERROR_BOUND_NAN},
    {"state bound NaN", [](TestRecords& t) { at(t.work.state_max, 7, 2) = NaN; },
     VESK_ERROR_BOUND_NAN},
    {"input bounds crossed", [](TestRecords& t) { at(t.work.input_min, 1, 4) = 0.5; },
     VESK_ERROR_BOUNDS_CROSSED},
    {"state bounds crossed", [](TestRecords& t) { at(t.work.state_max, 10, 9) = -0.7; },
     VESK_ERROR_BOUNDS_CROSSED},
    {"switched-off bounds are not read",
     [](TestRecords& t) {
       t.settings.input_bounds_enabled = 0;
       t.settings.state_bounds_enabled = 0;
       t.work.input_min.setConstant(NaN);
       t.work.state_min.setConstant(1.0);
       t.work.state_max.setConstant(-1.0);
     },
     VESK_OK},
    {"infinite bounds leave sides open",
     [](TestRecords& t) {
       t.work.input_min.setConstant(-INF);
       t.work.state_max.setConstant(INF);
     },
     VESK_OK},
    // Knot 0 is given: its bounds are not the initial state's.
    {"x[:,0] below its bound: no fault", [](TestRecords& t) { at(t.work.x, 9, 0) = -0.61; },
     VESK_OK},
    {"Uref NaN", [](TestRecords& t) { at(t.work.Uref, 2, 5) = NaN; },
     VESK_ERROR_INPUT_REFERENCE_NOT_FINITE},
    // What is an infinity as a bound is one as a reference.
    {"Uref at the infinite bound",
     [](TestRecords& t) { at(t.work.Uref, 3, 1) = VeskScalar(VESK_INFINITE_BOUND); },
     VESK_ERROR_REFERENCE_TOO_LARGE},
    {"Uref of 1e30, negative", [](TestRecords& t) { at(t.work.Uref, 0, 7) = VeskScalar(-1e30); },
     VESK_ERROR_REFERENCE_TOO_LARGE},
    {"Xref of the scalar's largest",
     [](TestRecords& t) { at(t.work.Xref, 5, 2) = std::numeric_limits<VeskScalar>::max(); },
     VESK_ERROR_REFERENCE_TOO_LARGE},
    {"affine term NaN", [](TestRecords& t) { at(t.work.affine_term, 4, 6) = NaN; },
     VESK_ERROR_AFFINE_TERM},
    {"affine term at the infinite bound, negative",
     [](TestRecords& t) { at(t.work.affine_term, 1, 0) = VeskScalar(-VESK_INFINITE_BOUND); },
     VESK_ERROR_AFFINE_TERM},
    {"references just inside the infinite bound are no fault",
     [](TestRecords& t) {
       const VeskScalar inside = std::nextafter(VeskScalar(VESK_INFINITE_BOUND), VeskScalar(0));
       at(t.work.Uref, 1, 2) = inside;
       at(t.work.Xref, 4, 3) = -inside;
     },
     VESK_OK},
    {"bounds at the infinite bound and beyond leave sides open",
     [](TestRecords& t) {
       t.work.input_min.setConstant(VeskScalar(-VESK_INFINITE_BOUND));
       t.work.state_max.setConstant(std::numeric_limits<VeskScalar>::max());
     },
     VESK_OK},
    {"x[:,0] outside, state bounds off",
     [](TestRecords& t) {
       at(t.work.x, 9, 0) = 0.9;
       t.settings.state_bounds_enabled = 0;
     },
     VESK_OK},
    {"the first fault found wins",
     [](TestRecords& t) {
       at(t.work.x, 9, 0) = 0.9;
       at(t.work.Xref, 0, 0) = NaN;
       t.settings.dual_tolerance = NaN;
     },
     VESK_ERROR_TOLERANCE},
};

TEST(ProblemCheck, reports_the_first_fault_of_each_kind) {
  for (const CheckRow& row : CHECK_ROWS) {
    SCOPED_TRACE(row.name);
    TestRecords t = valid_records();
    row.plant(t);
    // Copied after the planting, so the comparison below expects the planted value to be still
    // there. Some rows plant a NaN in the workspace, so expect_workspace has to take a NaN as
    // equal to itself.
    const TestRecords before(t);
    EXPECT_EQ(vesk_check_problem(&t.solver), row.code) << vesk_error_message(row.code);
    expect_workspace(t.work, before.work);
  }
}

// The solve makes the constant-time checks itself: it runs nothing and
// returns the negative code; for the others it runs.
TEST(ProblemCheck, the_solve_refuses_what_it_can_check_cheaply_and_changes_nothing_else) {
  for (const CheckRow& row : CHECK_ROWS) {
    SCOPED_TRACE(row.name);
    TestRecords t = valid_records();
    row.plant(t);
    TestRecords expected(t);
    const int result = vesk_solve_mpc(&t.solver);
    if (row.code == VESK_ERROR_RHO || row.code == VESK_ERROR_TOLERANCE) {
      EXPECT_EQ(result, -row.code);
      // A refusal still resets the status and these counters, so the copy is given the same values
      // before the comparison. The rest of the workspace must match what was planted.
      expected.work.status = STATUS_IN_PROGRESS;
      expected.work.iteration = 0;
      expected.work.polished = 0;
      expected.work.polish_tries = expected.work.polish_solves = expected.work.polish_refusals = 0;
      expect_workspace(t.work, expected.work);
    } else {
      // Faults outside the constant-time checks, such as a NaN in the model or crossed bounds, do
      // not stop the solve. Only its running is tested here, not its result, and that needs an
      // iteration cap of at least 1 in the settings.
      EXPECT_GE(result, 0);
      EXPECT_GE(t.work.iteration, 1);
    }
  }
}

TEST(ProblemCheck, null_pointers_are_refused_without_touching_anything) {
  TestRecords t = valid_records();
  const TestRecords before(t);
  EXPECT_EQ(vesk_check_problem(nullptr), VESK_ERROR_NULL_POINTER);
  EXPECT_EQ(vesk_solve_mpc(nullptr), -VESK_ERROR_NULL_POINTER);
  EXPECT_EQ(vesk_compute_cache(nullptr, 1.0), VESK_ERROR_NULL_POINTER);
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    // Only this copy loses a pointer; t.solver stays complete for the next pass.
    VeskSolver solver = t.solver;
    if (missing == 0) solver.settings = nullptr;
    if (missing == 1) solver.cache = nullptr;
    if (missing == 2) solver.work = nullptr;
    EXPECT_EQ(vesk_check_problem(&solver), VESK_ERROR_NULL_POINTER);
    EXPECT_EQ(vesk_solve_mpc(&solver), -VESK_ERROR_NULL_POINTER);
    // Null settings are left out for vesk_compute_cache: its refusal is expected only for a
    // missing cache or workspace.
    if (missing != 0) {
      EXPECT_EQ(vesk_compute_cache(&solver, 1.0), VESK_ERROR_NULL_POINTER);
    }
  }
  // One comparison covers all eleven refused calls: three with a null solver, two in each of the
  // three passes, and two more to vesk_compute_cache.
  expect_workspace(t.work, before.work);
}

// A record placed as malloc may place it: off its alignment by half of it.
// The entry points look only at the address, so nothing is read or written
// through the misaligned pointer.
TEST(ProblemCheck, misaligned_records_are_refused_instead_of_faulting) {
  TestRecords t = valid_records();
  // The aligned base makes the shift below certain to misalign: with an alignment of 64, the
  // record starts 32 bytes past a multiple of 64. Twice the size leaves room for the shifted
  // record.
  alignas(VeskWorkspace) static unsigned char work_buffer[2 * sizeof(VeskWorkspace)];
  alignas(VeskCache) static unsigned char cache_buffer[2 * sizeof(VeskCache)];
  unsigned char* work_bytes = work_buffer + alignof(VeskWorkspace) / 2;
  unsigned char* cache_bytes = cache_buffer + alignof(VeskCache) / 2;
  // The bytes are those of valid records, so a refusal can come only from the address.
  std::memcpy(work_bytes, &t.work, sizeof(VeskWorkspace));
  std::memcpy(cache_bytes, &t.cache, sizeof(VeskCache));
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "workspace" : "cache");
    VeskSolver solver = t.solver;
    // One pointer is misaligned per pass and the other still comes from t, so each record's
    // address is tested on its own.
    if (which == 0) solver.work = reinterpret_cast<VeskWorkspace*>(work_bytes);
    if (which == 1) solver.cache = reinterpret_cast<VeskCache*>(cache_bytes);
    EXPECT_EQ(vesk_check_problem(&solver), VESK_ERROR_MISALIGNED);
    EXPECT_EQ(vesk_solve_mpc(&solver), -VESK_ERROR_MISALIGNED);
    EXPECT_EQ(vesk_compute_cache(&solver, 1.0), VESK_ERROR_MISALIGNED);
  }
  // Bytes are compared because reading a VeskWorkspace through a misaligned pointer is undefined.
  // A write to either the shifted record or its source in t would show up as a difference.
  EXPECT_EQ(std::memcmp(work_bytes, &t.work, sizeof(VeskWorkspace)), 0);
  EXPECT_EQ(std::memcmp(cache_bytes, &t.cache, sizeof(VeskCache)), 0);
}

TEST(ProblemCheck, the_layout_record_gives_what_aligned_allocation_needs) {
  const VeskLayout layout = vesk_library_layout();
  EXPECT_TRUE(vesk_layout_matches());
  // aligned_alloc may demand a size that is a multiple of the alignment: for an alignment of 64,
  // 1024 bytes will do but 1000 will not.
  EXPECT_EQ(layout.workspace_size % layout.workspace_alignment, 0u);
  EXPECT_EQ(layout.cache_size % layout.cache_alignment, 0u);
  // What a C caller writes: aligned_alloc with the layout's figures.
  void* memory = std::aligned_alloc(layout.workspace_alignment, layout.workspace_size);
  // ASSERT leaves the test here on failure, before the null pointer is copied into. The later
  // checks are EXPECTs, which carry on, so the memory is freed even when one fails.
  ASSERT_NE(memory, nullptr);
  auto* work = static_cast<VeskWorkspace*>(memory);
  TestRecords t = valid_records();
  std::memcpy(static_cast<void*>(work), &t.work, sizeof(VeskWorkspace));
  // The solver only borrows: settings and cache belong to t and the workspace to the allocation,
  // so the free must come after the last call.
  VeskSolver solver{&t.settings, &t.cache, work};
  EXPECT_EQ(vesk_check_problem(&solver), VESK_OK);
  EXPECT_GE(vesk_solve_mpc(&solver), 0);
  std::free(memory);
}

// The loop's counter: each cap gives exactly that many iterations, and the
// largest cap ends at INT_MAX instead of overflowing past it.
TEST(Iterations, the_counter_stops_at_its_cap_for_every_cap) {
  struct Row {
    std::int32_t done, cap, next;
  };
  // The result is the number of the next iteration, or 0 to stop. At {INT_MAX, INT_MAX} the cap
  // has to be compared before adding one, as INT_MAX + 1 overflows a signed integer.
  const Row rows[] = {{0, 0, 0},
                      {0, -1, 0},
                      {0, INT_MIN, 0},
                      {0, 1, 1},
                      {1, 1, 0},
                      {41, 100, 42},
                      {99, 100, 100},
                      {100, 100, 0},
                      {0, INT_MAX, 1},
                      {INT_MAX - 1, INT_MAX, INT_MAX},
                      {INT_MAX, INT_MAX, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(next_iteration(row.done, row.cap), row.next) << row.done << " of " << row.cap;
  }
  for (std::int32_t cap : {-3, 0, 1, 2, 7}) {
    std::int32_t count = 0;
    std::int32_t last = 0;
    // 0 means "none done" as an argument and "stop" as a result. For a cap of 2 the counter runs
    // 1, 2, 0 and count ends at 2; for -3 the first call gives 0 and the body never runs.
    for (std::int32_t i = next_iteration(0, cap); i != 0; i = next_iteration(i, cap)) {
      ++count;
      EXPECT_EQ(i, last + 1);
      last = i;
    }
    EXPECT_EQ(count, cap > 0 ? cap : 0) << cap;
  }
}

// Bounds at or beyond VESK_INFINITE_BOUND on their open side are no bounds:
// in place of infinities (on half the states and one input, both sides or
// one) the check, the setup (scaled where the build has scaling), the plain
// and the polished solve give the same bits as the infinities do, for
// magnitudes from the threshold to the scalar's largest (the usual
// stand-ins 1e30 and 1e38 in float; 1e160 and 1e300 in double, where
// rho / scale^2 used to underflow to a refusal that blamed rho). Just
// inside the threshold a bound is a bound and sets its element's scale.
TEST(HugeBounds, at_or_beyond_the_threshold_are_no_bounds) {
  const double MAGNITUDES[] = {VESK_INFINITE_BOUND, FLOAT_BUILD ? 1e30 : 1e160,
                               FLOAT_BUILD ? 1e38 : 1e300,
                               double(std::numeric_limits<VeskScalar>::max())};
  const char* SIDES[] = {"both sides", "upper side", "lower side"};
  std::mt19937 rng(37);
  int compared = 0;
  for (int n = 0; n < 24; ++n) {
    const double huge = MAGNITUDES[n % 4];
    const int sides = n / 4 % 3;
    SCOPED_TRACE(std::to_string(huge) + ", " + SIDES[sides]);
    TestRecords open;
    if (!random_problem(open, rng)) continue;
#if VESK_STAGE_CACHE
    open.settings.scaling = 1;
    open.settings.adaptive_rho_interval = 25;
#endif
    TestRecords given(open);
    auto widen = [&](auto& lower_given, auto& upper_given, auto& lower_open, auto& upper_open) {
      using Scalar = VeskScalar;
      if (sides != 2) {
        upper_given.setConstant(Scalar(huge));
        upper_open.setConstant(std::numeric_limits<Scalar>::infinity());
      }
      if (sides != 1) {
        lower_given.setConstant(Scalar(-huge));
        lower_open.setConstant(-std::numeric_limits<Scalar>::infinity());
      }
    };
    for (int j = 0; j < STATE_DIM; j += 2) {
      auto lower_given = given.work.state_min.row(j), upper_given = given.work.state_max.row(j);
      auto lower_open = open.work.state_min.row(j), upper_open = open.work.state_max.row(j);
      widen(lower_given, upper_given, lower_open, upper_open);
    }
    {
      auto lower_given = given.work.input_min.row(0), upper_given = given.work.input_max.row(0);
      auto lower_open = open.work.input_min.row(0), upper_open = open.work.input_max.row(0);
      widen(lower_given, upper_given, lower_open, upper_open);
    }
#if VESK_STAGE_CACHE
    ASSERT_EQ(vesk_update_stage_cache(&open.solver), VESK_OK);
    ASSERT_EQ(vesk_update_stage_cache(&given.solver), VESK_OK) << "the huge bounds were refused";
    EXPECT_TRUE(same_bits(given.cache.state_scale, open.cache.state_scale));
    EXPECT_TRUE(same_bits(given.cache.input_scale, open.cache.input_scale));
    EXPECT_TRUE(same_bits(given.cache.state_narrowing, open.cache.state_narrowing));
    for (int k = 0; k < HORIZON - 1; ++k)
      EXPECT_TRUE(same_bits(given.cache.stage[k].K, open.cache.stage[k].K)) << k;
#endif
    ASSERT_EQ(vesk_check_problem(&given.solver), VESK_OK);
    ASSERT_EQ(polish_factor(given), VESK_OK);
    ASSERT_EQ(polish_factor(open), VESK_OK);
    for (const bool polished : {false, true}) {
      SCOPED_TRACE(polished ? "polished" : "plain");
      TestRecords a(given), b(open);
      const int code_a =
          polished ? vesk_solve_mpc_polished(&a.solver, &a.factor) : vesk_solve_mpc(&a.solver);
      const int code_b =
          polished ? vesk_solve_mpc_polished(&b.solver, &b.factor) : vesk_solve_mpc(&b.solver);
      // The certificate of infeasibility reads the bounds its own way.
      if (code_b == VESK_INFEASIBLE) continue;
      EXPECT_EQ(code_a, code_b);
      a.work.state_min = b.work.state_min;
      a.work.state_max = b.work.state_max;
      a.work.input_min = b.work.input_min;
      a.work.input_max = b.work.input_max;
      expect_workspace(a.work, b.work);
      EXPECT_TRUE(same_bits(a.cache.rho, b.cache.rho));
      ++compared;
    }
  }
  EXPECT_GT(compared, 30);
#if VESK_STAGE_CACHE
  // Just inside: a bound, whose box sets the scale.
  TestRecords t;
  std::mt19937 again(37);
  ASSERT_TRUE(random_problem(t, again));
  t.settings.scaling = 1;
  const double inside = std::nextafter(VeskScalar(VESK_INFINITE_BOUND), VeskScalar(0));
  t.work.state_min.row(0).setConstant(VeskScalar(-inside));
  t.work.state_max.row(0).setConstant(VeskScalar(inside));
  ASSERT_EQ(vesk_update_stage_cache(&t.solver), VESK_OK);
  EXPECT_EQ(double(t.cache.state_scale(0)), double(VeskScalar(inside)));
#endif
}

// Where a box still puts its penalty rho / half-width^2 outside the
// scalar's range, the scaled setup refuses it with a code about the bound, and
// leaves the cache as it was: a box too narrow (in either scalar), or one
// inside the threshold but too wide for a small rho (in float).
#if VESK_STAGE_CACHE
TEST(HugeBounds, a_penalty_out_of_range_is_refused_as_the_bounds_fault) {
  struct Row {
    const char* name;
    double half_width, rho;
  };
  const Row ROWS[] = {
      {"too narrow", FLOAT_BUILD ? 1e-25 : 1e-170, 5.0},
      {"too wide for a small rho", FLOAT_BUILD ? 5e19 : 0.0, 1e-6},
  };
  for (const Row& row : ROWS) {
    if (row.half_width == 0.0) continue;  // double holds any such penalty
    SCOPED_TRACE(row.name);
    std::mt19937 rng(41);
    TestRecords t;
    ASSERT_TRUE(random_problem(t, rng));
    t.settings.scaling = 1;
    ASSERT_EQ(vesk_compute_cache(&t.solver, row.rho), VESK_OK);
    t.work.state_min.row(0).setConstant(VeskScalar(-row.half_width));
    t.work.state_max.row(0).setConstant(VeskScalar(row.half_width));
    unsigned char before[sizeof(VeskCache)];
    std::memcpy(before, &t.cache, sizeof before);
    const int code = vesk_update_stage_cache(&t.solver);
    EXPECT_EQ(code, VESK_ERROR_BOUND_SCALE) << vesk_error_message(code);
    EXPECT_EQ(std::memcmp(before, &t.cache, sizeof before), 0);
    const std::string message = vesk_error_message(VESK_ERROR_BOUND_SCALE);
    EXPECT_NE(message.find("box"), std::string::npos) << message;
  }
}
#endif

}  // namespace
