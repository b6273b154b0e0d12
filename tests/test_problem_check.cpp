// Bad input: the problem check's findings, the solve's refusals, and the
// iteration counter at the ends of its range.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "admm_internal.h"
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

// Two tests walk this table, so a new row is also run through vesk_solve_mpc. Unless its code is
// the rho or the tolerance one, the solve must get through at least one iteration on the planted
// records.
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
       // -0.0 compares equal to 0, so a test for value < 0 accepts it, while one that looks at the
       // sign bit would refuse it.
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
       // The modulus keeps the column between 1 and HORIZON - 1, away from column 0, which holds
       // the initial state and is checked. With a horizon of 10 it is 5 % 9 + 1 = 6.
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
       // Each of these would be a fault if it were read: a NaN input bound, and state bounds
       // crossed with 1.0 as the lower and -1.0 as the upper.
       t.work.input_min.setConstant(NaN);
       t.work.state_min.setConstant(1.0);
       t.work.state_max.setConstant(-1.0);
     },
     VESK_OK},
    {"infinite bounds leave sides open",
     [](TestRecords& t) {
       // Bounds are held to a weaker rule than the model, cache and references: an infinity is
       // accepted on its open side, and only NaN or crossing is a fault.
       t.work.input_min.setConstant(-INF);
       t.work.state_max.setConstant(INF);
     },
     VESK_OK},
    // Knot 0 is given: its bounds are not the initial state's.
    {"x[:,0] below its bound: no fault", [](TestRecords& t) { at(t.work.x, 9, 0) = -0.61; },
     VESK_OK},
    {"Uref NaN", [](TestRecords& t) { at(t.work.Uref, 2, 5) = NaN; },
     VESK_ERROR_INPUT_REFERENCE_NOT_FINITE},
    {"x[:,0] outside, state bounds off",
     [](TestRecords& t) {
       at(t.work.x, 9, 0) = 0.9;
       t.settings.state_bounds_enabled = 0;
     },
     VESK_OK},
    {"the first fault found wins",
     [](TestRecords& t) {
       // Only two of these three edits are faults, since an initial state outside its box passes,
       // as the -0.61 row shows. The NaN tolerance and the NaN in Xref compete, and the tolerance
       // must be the one reported.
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

}  // namespace
