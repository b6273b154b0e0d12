// Linked with the profiler's module in place of the real solve call, this
// stand-in checks what the driver hands to each of its eleven calls and what
// it does with the results. The program exits non-zero on the first fault.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "problem_data.h"
#include "vesk.h"

extern VeskSettings settings;
extern VeskCache cache;
extern VeskWorkspace work;
extern VeskSolver solver;

namespace {

constexpr int CALLS = 11;
int calls = 0;
StateVector previous_state;  // x[:,0] as the previous call saw it

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "call %d: %s\n", calls, what);
    std::_Exit(1);
  }
}

// What each call leaves in the fields the driver must not touch, as a
// function of the call number.
VeskScalar sentinel(int call, int field) {
  return static_cast<VeskScalar>(1000.0 * call + field + 0.5);  // exact in float too
}

void leave_sentinels(int call) {
  work.x.rightCols<HORIZON - 1>().setConstant(sentinel(call, 1));
  work.q.setConstant(sentinel(call, 2));
  work.r.setConstant(sentinel(call, 3));
  work.p.setConstant(sentinel(call, 4));
  work.d.setConstant(sentinel(call, 5));
  work.state_slack.setConstant(sentinel(call, 6));
  work.state_slack_new.setConstant(sentinel(call, 7));
  work.input_slack.setConstant(sentinel(call, 8));
  work.input_slack_new.setConstant(sentinel(call, 9));
  work.state_dual.setConstant(sentinel(call, 10));
  work.input_dual.setConstant(sentinel(call, 11));
  work.state_primal_residual = sentinel(call, 12);
  work.status = 100 + call;
  work.iteration = 200 + call;
  // A distinct input per call and per element, for the plant step.
  for (int a = 0; a < INPUT_DIM; ++a)
    for (int j = 0; j < HORIZON - 1; ++j)
      work.u(a, j) = static_cast<VeskScalar>(0.1 * (a + 1) * (call + 1) + 0.01 * j);
}

bool sentinels_intact(int call) {
  return (work.x.rightCols<HORIZON - 1>().array() == sentinel(call, 1)).all() &&
         (work.q.array() == sentinel(call, 2)).all() &&
         (work.r.array() == sentinel(call, 3)).all() &&
         (work.p.array() == sentinel(call, 4)).all() &&
         (work.d.array() == sentinel(call, 5)).all() &&
         (work.state_slack.array() == sentinel(call, 6)).all() &&
         (work.state_slack_new.array() == sentinel(call, 7)).all() &&
         (work.input_slack.array() == sentinel(call, 8)).all() &&
         (work.input_slack_new.array() == sentinel(call, 9)).all() &&
         work.state_primal_residual == sentinel(call, 12) && work.status == 100 + call &&
         work.iteration == 200 + call;
}

// Reference column k is row k of the table.
bool window_starts_at(int first) {
  for (int k = 0; k < HORIZON; ++k)
    for (int r = 0; r < STATE_DIM; ++r)
      if (work.Xref(r, k) != Xref_data[(first + k) * STATE_DIM + r]) return false;
  return true;
}

// The plant step by plain loops over the row-major tables.
StateVector plant_step(const StateVector& state, int call) {
  StateVector next;
  for (int i = 0; i < STATE_DIM; ++i) {
    double sum = 0.0;
    for (int j = 0; j < STATE_DIM; ++j) sum += Adyn_data[i * STATE_DIM + j] * state(j);
    for (int a = 0; a < INPUT_DIM; ++a)
      sum += Bdyn_data[i * INPUT_DIM + a] * (0.1 * (a + 1) * (call + 1));
    next(i) = static_cast<VeskScalar>(sum);
  }
  return next;
}

void check_setup() {
  check(solver.settings == &settings && solver.cache == &cache && solver.work == &work,
        "the bundle points at the three records");
  check(settings.primal_tolerance == VeskScalar(0.001) &&
            settings.dual_tolerance == VeskScalar(0.001) && settings.max_iterations == 100 &&
            settings.check_interval == 1 && settings.input_bounds_enabled == 1 &&
            settings.state_bounds_enabled == 1,
        "settings");
  // The last row's first entry: row-major, not column-major, whatever the shape.
  check(cache.rho == rho_value &&
            cache.Kinf(INPUT_DIM - 1, 0) == Kinf_data[(INPUT_DIM - 1) * STATE_DIM] &&
            work.Adyn(0, STATE_DIM - 1) == Adyn_data[STATE_DIM - 1],
        "tables loaded");
  check(work.x.isZero(0.0) && work.u.isZero(0.0) && work.q.isZero(0.0) && work.p.isZero(0.0) &&
            work.state_slack.isZero(0.0) && work.input_dual.isZero(0.0),
        "trajectories zero before the warm-up");
  check(work.status == 0 && work.iteration == 0 && work.state_dual_residual == 0.0,
        "status, iteration and residuals zero before the warm-up");
  bool bounds = true;
  for (int k = 0; k < HORIZON; ++k) {
    for (int i = 0; i < STATE_DIM; ++i)
      bounds = bounds && work.state_min(i, k) == state_min_data[i] &&
               work.state_max(i, k) == state_max_data[i];
    for (int a = 0; a < INPUT_DIM && k < HORIZON - 1; ++a)
      bounds = bounds && work.input_min(a, k) == input_min_data[a] &&
               work.input_max(a, k) == input_max_data[a];
  }
  check(bounds, "bounds from the tables at every knot");
}

// Before main: the records still hold the zeros of static storage (their
// construction writes nothing) and the bundle already points at them.
bool zero_before_setup() {
  const unsigned char* bytes[] = {reinterpret_cast<const unsigned char*>(&settings),
                                  reinterpret_cast<const unsigned char*>(&cache),
                                  reinterpret_cast<const unsigned char*>(&work)};
  const std::size_t sizes[] = {sizeof settings, sizeof cache, sizeof work};
  for (int r = 0; r < 3; ++r)
    for (std::size_t i = 0; i < sizes[r]; ++i)
      if (bytes[r][i] != 0) return false;
  return solver.settings == &settings && solver.cache == &cache && solver.work == &work;
}

const bool records_zero_at_load = [] {
  check(zero_before_setup(), "records zero and bundle wired before main");
  return true;
}();

}  // namespace

extern "C" int vesk_solve(VeskSolver* bundle, double* primal_time, double* slack_time,
                          double* dual_time, double* linear_cost_time) {
  check(calls < CALLS, "no more than eleven calls");
  check(bundle == &solver, "the driver passes its bundle");
  check(*primal_time == 0.0 && *slack_time == 0.0 && *dual_time == 0.0 && *linear_cost_time == 0.0,
        "the timing doubles are zeroed before every call");
  const StateVector state = work.x.col(0);
  if (calls == 0) {
    check_setup();
    check(window_starts_at(0), "warm-up sees reference columns 0..9");
  } else {
    const int step = calls - 1;
    check(window_starts_at(step), "step i sees reference columns i..i+9");
    check(work.state_dual.isZero(0.0) && work.input_dual.isZero(0.0), "duals cleared");
    check(sentinels_intact(calls - 1),
          "the driver leaves the other fields as the last call left them");
    StateVector expected;
    for (int r = 0; r < STATE_DIM; ++r) expected(r) = Xref_data[r];  // reference state at step 0
    if (step > 0) expected = plant_step(previous_state, calls - 1);
    check((state - expected).cwiseAbs().maxCoeff() <=
              4500 * std::numeric_limits<VeskScalar>::epsilon() *
                  (1 + expected.cwiseAbs().maxCoeff()),
          "x[:,0] is the plant state");
  }
  previous_state = state;
  leave_sentinels(calls);
  *primal_time = 1.0;
  *slack_time = 2.0;
  *dual_time = 3.0;
  *linear_cost_time = 4.0;
  std::puts("");
  ++calls;
  return calls % 2;
}

namespace {
// Runs after main returns.
struct CallCount {
  ~CallCount() {
    if (calls != CALLS) {
      std::fprintf(stderr, "%d solve calls, expected %d\n", calls, CALLS);
      std::_Exit(1);
    }
  }
} call_count;
}  // namespace
