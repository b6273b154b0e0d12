// Closed-loop tracking of the whole reference of the build's problem with the
// iterating solve, warm-started from step to step, as a controller with a
// fixed time per step would run it.
//
//   vesk_track [--from-rest] [--budget N] [--shift | --no-shift] [--polish]
//              [--tolerance T] [--every N] [--csv FILE]
//   vesk_track [--from-rest] [--shift | --no-shift] [--tolerance T] --sweep FILE
//
// Each step writes the plant state into x[:,0] and the reference window
// into Xref, solves with at most N iterations (--budget; default 2000),
// applies the command (input_slack_new[:,0], inside the input bounds even
// when the budget runs out) and advances the plant with the solver's own
// model. Between steps the slacks and duals are kept (--no-shift, the
// default) or moved one knot forward (--shift: a far better worst step from
// rest, but twice the median iterations while tracking). --from-rest starts at the zero
// state instead of on the reference. --polish solves with the exact finish
// (vesk_solve_mpc_polished). --tolerance sets both tolerances (default 1e-3).
//
// Prints every Nth step (default 10) and a summary: steps converged,
// iterations, solve time, the closed-loop tracking cost
//   sum over steps of (x - xref)^T Q (x - xref) + u^T R u
// and the tracking error (Euclidean norm of state minus reference). --csv
// writes the loop, one row per step: step, state, input, reference.
// --sweep runs the loop for budgets 5, 10, 25, 50, 100, 200 and unlimited
// and writes one CSV row per budget (tools/plot_budget.gp plots it).
//
// Exit status: 0 when every step converged, or with --budget when the loop
// ran (a sweep: when it was written); 1 otherwise or on a write error; 2 on
// bad arguments.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "problem_data.h"
#include "vesk.h"

namespace {

constexpr int STEPS = REF_LENGTH - HORIZON + 1;  // every window that fits
constexpr int DEFAULT_BUDGET = 2000;
constexpr int UNLIMITED = 100000;  // "unlimited" in a sweep: far beyond any step seen
constexpr int SWEEP_BUDGETS[] = {5, 10, 25, 50, 100, 200, UNLIMITED};

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
ReferenceTable Xref_total;

struct Options {
  bool from_rest = false;
  bool shift = false;
  bool polish = false;
  int budget = DEFAULT_BUDGET;
  bool budget_given = false;  // steps may then stop at the budget by design
  double tolerance = 1e-3;
  int every = 10;
  const char* csv_path = nullptr;
  const char* sweep_path = nullptr;
};

struct LoopResult {
  int converged = 0;
  int worst_iterations = 0;
  int median_iterations = 0;
  double worst_micros = 0.0;
  double median_micros = 0.0;
  double cost = 0.0;
  double worst_error = 0.0;
  StateVector final_state;
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--from-rest] [--budget N] [--shift | --no-shift] [--polish]\n"
               "       [--tolerance T]\n"
               "       [--every N] [--csv FILE | --sweep FILE]\n",
               program);
  return 2;
}

template <typename T>
T median(T* values, int count) {
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

// A positive whole number, all of the text.
bool parse_count(const char* text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 100000000) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse_tolerance(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out > 0.0 && out < 1e30;
}

// Runs the closed loop once from the loaded problem; prints every `every`th
// step when `every` is positive and writes the CSV when `csv` is given.
LoopResult run_loop(const Options& options, int budget, int every, FILE* csv) {
  vesk_load_problem(&cache, &work);
  vesk_default_settings(&settings);
  settings.max_iterations = budget;
  settings.primal_tolerance = static_cast<VeskScalar>(options.tolerance);
  settings.dual_tolerance = static_cast<VeskScalar>(options.tolerance);
  StateVector x_current = options.from_rest ? StateVector::Zero().eval() : Xref_total.col(0);

  static int iterations[STEPS];
  static double micros[STEPS];
  LoopResult result;
  if (every > 0) {
    std::printf("%5s %10s %9s %12s %14s\n", "step", "iterations", "converged", "solve [us]",
                "error");
  }
  for (int i = 0; i < STEPS; ++i) {
    work.x.col(0) = x_current;
    work.Xref = Xref_total.middleCols<HORIZON>(i);
    const auto start = std::chrono::steady_clock::now();
    const int status = options.polish ? vesk_solve_mpc_polished(&solver) : vesk_solve_mpc(&solver);
    const auto end = std::chrono::steady_clock::now();
    InputVector command;
    vesk_first_input(&solver, command.data());
    iterations[i] = work.iteration;
    micros[i] = std::chrono::duration<double, std::micro>(end - start).count();
    result.converged += status == 0 ? 1 : 0;

    const StateVector error = x_current - Xref_total.col(i);
    result.cost += static_cast<double>(error.dot(work.Q.asDiagonal() * error) +
                                       command.dot(work.R.asDiagonal() * command));
    result.worst_error = std::max(result.worst_error, static_cast<double>(error.norm()));
    if (every > 0 && (i % every == 0 || i == STEPS - 1)) {
      std::printf("%5d %10d %9s %12.1f %14.6f\n", i, iterations[i], status == 0 ? "yes" : "no",
                  micros[i], static_cast<double>(error.norm()));
    }
    if (csv != nullptr) {
      std::fprintf(csv, "%d", i);
      for (int r = 0; r < STATE_DIM; ++r) std::fprintf(csv, ",%.17g", double(x_current(r)));
      for (int r = 0; r < INPUT_DIM; ++r) std::fprintf(csv, ",%.17g", double(command(r)));
      for (int r = 0; r < STATE_DIM; ++r) std::fprintf(csv, ",%.17g", double(Xref_total(r, i)));
      std::fprintf(csv, "\n");
    }
    StateVector x_next;
    x_next.noalias() = work.Adyn.lazyProduct(x_current) + work.Bdyn.lazyProduct(command);
    x_current = x_next;
    if (options.shift) vesk_shift_warm_start(&work);
  }
  result.worst_iterations = *std::max_element(iterations, iterations + STEPS);
  result.worst_micros = *std::max_element(micros, micros + STEPS);
  result.median_iterations = median(iterations, STEPS);
  result.median_micros = median(micros, STEPS);
  result.final_state = x_current;
  return result;
}

// The problem must pass its check as the loop starts it.
int check_problem(const Options& options, const char* program) {
  vesk_load_problem(&cache, &work);
  vesk_default_settings(&settings);
  settings.primal_tolerance = static_cast<VeskScalar>(options.tolerance);
  settings.dual_tolerance = static_cast<VeskScalar>(options.tolerance);
  work.x.col(0) = options.from_rest ? StateVector::Zero().eval() : Xref_total.col(0);
  work.Xref = Xref_total.leftCols<HORIZON>();
  const int fault = vesk_check_problem(&solver);
  if (fault != VESK_OK) {
    std::fprintf(stderr, "%s: the problem fails its check: %s\n", program,
                 vesk_error_message(fault));
  }
  return fault;
}

int sweep(const Options& options, const char* program) {
  FILE* out = std::fopen(options.sweep_path, "w");
  if (out == nullptr) {
    std::perror(options.sweep_path);
    return 1;
  }
  constexpr int RUNS = sizeof(SWEEP_BUDGETS) / sizeof(SWEEP_BUDGETS[0]);
  LoopResult results[RUNS];
  for (int n = 0; n < RUNS; ++n) results[n] = run_loop(options, SWEEP_BUDGETS[n], 0, nullptr);
  const double unlimited_cost = results[RUNS - 1].cost;
  std::fprintf(out, "budget,cost,relative_cost,converged_steps,worst_iterations,worst_us\n");
  std::printf("%10s %14s %9s %10s %10s %12s\n", "budget", "cost", "relative", "converged",
              "worst it.", "worst [us]");
  for (int n = 0; n < RUNS; ++n) {
    const LoopResult& r = results[n];
    const char* label = SWEEP_BUDGETS[n] == UNLIMITED ? "unlimited" : nullptr;
    char budget[16];
    std::snprintf(budget, sizeof budget, "%d", SWEEP_BUDGETS[n]);
    std::fprintf(out, "%s,%.9g,%.9g,%d,%d,%.1f\n", label ? label : budget, r.cost,
                 r.cost / unlimited_cost, r.converged, r.worst_iterations, r.worst_micros);
    std::printf("%10s %14.6f %9.4f %6d/%-3d %10d %12.1f\n", label ? label : budget, r.cost,
                r.cost / unlimited_cost, r.converged, STEPS, r.worst_iterations, r.worst_micros);
  }
  const bool write_failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || write_failed) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", program, options.sweep_path,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int a = 1; a < argc; ++a) {
    const bool has_value = a + 1 < argc;
    if (std::strcmp(argv[a], "--from-rest") == 0) {
      options.from_rest = true;
    } else if (std::strcmp(argv[a], "--shift") == 0) {
      options.shift = true;
    } else if (std::strcmp(argv[a], "--no-shift") == 0) {
      options.shift = false;
    } else if (std::strcmp(argv[a], "--polish") == 0) {
      options.polish = true;
    } else if (std::strcmp(argv[a], "--budget") == 0 && has_value) {
      if (!parse_count(argv[++a], options.budget)) return usage(argv[0]);
      options.budget_given = true;
    } else if (std::strcmp(argv[a], "--every") == 0 && has_value) {
      if (!parse_count(argv[++a], options.every)) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--tolerance") == 0 && has_value) {
      if (!parse_tolerance(argv[++a], options.tolerance)) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--csv") == 0 && has_value) {
      options.csv_path = argv[++a];
    } else if (std::strcmp(argv[a], "--sweep") == 0 && has_value) {
      options.sweep_path = argv[++a];
    } else {
      return usage(argv[0]);
    }
  }
  if (options.csv_path != nullptr && options.sweep_path != nullptr) return usage(argv[0]);

  vesk_load_reference(&Xref_total);
  if (check_problem(options, argv[0]) != VESK_OK) return 1;
  if (options.sweep_path != nullptr) {
    const int status = sweep(options, argv[0]);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::fprintf(stderr, "%s: cannot write standard output: %s\n", argv[0], std::strerror(errno));
      return 1;
    }
    return status;
  }

  FILE* csv = nullptr;
  if (options.csv_path != nullptr) {
    csv = std::fopen(options.csv_path, "w");
    if (csv == nullptr) {
      std::perror(options.csv_path);
      return 1;
    }
    std::fprintf(csv, "step");
    for (int i = 0; i < STATE_DIM; ++i) std::fprintf(csv, ",x%d", i);
    for (int i = 0; i < INPUT_DIM; ++i) std::fprintf(csv, ",u%d", i);
    for (int i = 0; i < STATE_DIM; ++i) std::fprintf(csv, ",xref%d", i);
    std::fprintf(csv, "\n");
  }

  const LoopResult r = run_loop(options, options.budget, options.every, csv);

  // A CSV that did not reach the disk is a failed run, not a quiet one.
  if (csv != nullptr) {
    const bool write_failed = std::ferror(csv) != 0;
    if (std::fclose(csv) != 0 || write_failed) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], options.csv_path,
                   std::strerror(errno));
      return 1;
    }
  }

  // The plant ends at time step STEPS; the reference runs on to REF_LENGTH - 1.
  const StateVector lag = r.final_state - Xref_total.col(STEPS);
  const StateVector to_end = r.final_state - Xref_total.col(REF_LENGTH - 1);
  std::printf("start: %s; budget %d iterations a step; warm start %s; tolerance %g%s\n",
              options.from_rest ? "from rest" : "on the reference", options.budget,
              options.shift ? "shifted one knot" : "kept as it is", options.tolerance,
              options.polish ? "; polished" : "");
  std::printf("steps converged: %d of %d\n", r.converged, STEPS);
  std::printf("iterations: median %d, worst %d\n", r.median_iterations, r.worst_iterations);
  std::printf("solve time: median %.1f us, worst %.1f us\n", r.median_micros, r.worst_micros);
  std::printf("tracking cost: %.6f\n", r.cost);
  std::printf("worst tracking error: %.6f\n", r.worst_error);
  std::printf("final state against the reference at step %d: error %.6f\n", STEPS,
              static_cast<double>(lag.norm()));
  std::printf("final state against the end of the reference (step %d): error %.6f\n",
              REF_LENGTH - 1, static_cast<double>(to_end.norm()));
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  return r.converged == STEPS || options.budget_given ? 0 : 1;
}
