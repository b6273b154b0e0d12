// The profiler: loads the embedded problem, runs one warm-up solve and a
// closed loop of SIM_STEPS steps against a plant simulated with the solver's
// own model, and prints the four phase timings of every step. It exits 1,
// saying why on standard error, when the problem fails its check or the
// report cannot be written.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "problem_data.h"
#include "vesk.h"

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};

namespace {

constexpr int SIM_STEPS = 10;

// Transposed once, so that every step takes its window as one block. Static:
// at 28.9 KB for the built-in problem it would crowd a small stack.
ReferenceTable Xref_total;

void print_timing(const char* label, double seconds) {
  std::cout << label << ": " << seconds << std::endl;
}

}  // namespace

int main() {
  vesk_load_problem(&cache, &work);
  vesk_profile_settings(&settings);

  vesk_load_reference(&Xref_total);
  work.Xref = Xref_total.leftCols<HORIZON>();
  StateVector x_current = work.Xref.col(0);
  const int fault = vesk_check_problem(&solver);
  if (fault != VESK_OK) {
    std::fprintf(stderr, "vesk_profile: the problem fails its check: %s\n",
                 vesk_error_message(fault));
    return 1;
  }

  double primal_time = 0.0;
  double slack_time = 0.0;
  double dual_time = 0.0;
  double linear_cost_time = 0.0;

  // Warm-up from the zero state (x[:,0] is still zero); its timings are dropped.
  vesk_solve(&solver, &primal_time, &slack_time, &dual_time, &linear_cost_time);

  for (int i = 0; i < SIM_STEPS; ++i) {
    work.x.col(0) = x_current;
    work.Xref = Xref_total.middleCols<HORIZON>(i);
    work.input_dual.setZero();
    work.state_dual.setZero();

    primal_time = 0.0;
    slack_time = 0.0;
    dual_time = 0.0;
    linear_cost_time = 0.0;
    vesk_solve(&solver, &primal_time, &slack_time, &dual_time, &linear_cost_time);

    print_timing("Time for  update_primal_time", primal_time);
    print_timing("Time for  update_slack", slack_time);
    print_timing("Time for  update_dual_time", dual_time);
    print_timing("Time for  update_linear_cost_time", linear_cost_time);

    // The whole product sum goes into a separate vector before x_current changes.
    StateVector x_next;
    x_next.noalias() = work.Adyn.lazyProduct(x_current) + work.Bdyn.lazyProduct(work.u.col(0));
    x_current = x_next;
  }
  // A full disk or a closed descriptor fails the writes quietly; a report
  // that did not arrive is no success.
  std::cout.flush();
  if (!std::cout) {
    const int error = errno;
    std::fprintf(stderr, "vesk_profile: cannot write the report to standard output: %s\n",
                 error != 0 ? std::strerror(error) : "write failed");
    return 1;
  }
  return 0;
}
