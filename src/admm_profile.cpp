// The profiling solve call: it needs a clock and standard output, so it lives
// apart from the phases, which also build for targets that have neither.

#include <time.h>

#include <cstdint>
#include <iostream>

#include "admm_internal.h"

namespace {

constexpr int PROFILE_REPEATS = 1000;
constexpr double NANOSECONDS_PER_SECOND = 1e9;

struct ClockReading {
  std::int64_t seconds;
  std::int64_t nanoseconds;
};

ClockReading read_clock() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

// Both differences in integers first; a negative nanosecond difference needs
// no borrow because the sum accounts for it.
double elapsed_seconds(const ClockReading& start, const ClockReading& end) {
  const std::int64_t seconds = end.seconds - start.seconds;
  const std::int64_t nanoseconds = end.nanoseconds - start.nanoseconds;
  return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / NANOSECONDS_PER_SECOND;
}

}  // namespace

extern "C" {

int vesk_solve(VeskSolver* solver, double* primal_time, double* slack_time, double* dual_time,
               double* linear_cost_time) {
  const VeskSettings& settings = *solver->settings;
  VeskWorkspace& work = *solver->work;

  work.status = STATUS_IN_PROGRESS;
  work.iteration = 1;
  *primal_time = 0.0;
  *slack_time = 0.0;
  *dual_time = 0.0;
  *linear_cost_time = 0.0;
  vesk_refresh_affine(solver);

  // Each group repeats one phase on the workspace as the previous repetition
  // left it; only the loop lies between the two readings.
  ClockReading start = read_clock();
  for (int repeat = 0; repeat < PROFILE_REPEATS; ++repeat) update_primal(solver);
  ClockReading end = read_clock();
  *primal_time = elapsed_seconds(start, end);

  start = read_clock();
  for (int repeat = 0; repeat < PROFILE_REPEATS; ++repeat) update_slack(solver);
  end = read_clock();
  *slack_time = elapsed_seconds(start, end);

  start = read_clock();
  for (int repeat = 0; repeat < PROFILE_REPEATS; ++repeat) update_dual(solver);
  end = read_clock();
  *dual_time = elapsed_seconds(start, end);

  start = read_clock();
  for (std::int32_t repeat = 0; repeat < settings.max_iterations; ++repeat) {
    update_linear_cost(solver);
  }
  end = read_clock();
  *linear_cost_time = elapsed_seconds(start, end);

  std::cout << std::endl;

  if (termination_test_due(settings, work.iteration) && residuals_pass(solver)) {
    work.status = STATUS_CONVERGED;
    return 0;
  }
  roll_slacks_forward(work);
  work.iteration += 1;
  return 1;
}

void vesk_init(VeskSolver* /*solver*/) {}

}  // extern "C"
