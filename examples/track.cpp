// Closed-loop tracking of the whole reference of the build's problem with the
// iterating solve, warm-started from step to step (slacks and duals kept).
// The tracking error is the Euclidean norm of state minus reference.
//
//   vesk_track [--every N] [--csv FILE]
//
// Prints every Nth step (default 10) and a summary; --csv writes the closed
// loop, one row per step: step, state, input, reference.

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

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
ReferenceTable Xref_total;

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--every N] [--csv FILE]\n", program);
  return 2;
}

template <typename T>
T median(T* values, int count) {
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int every = 10;
  const char* csv_path = nullptr;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--every") == 0 && a + 1 < argc) {
      every = std::atoi(argv[++a]);
      if (every < 1) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--csv") == 0 && a + 1 < argc) {
      csv_path = argv[++a];
    } else {
      return usage(argv[0]);
    }
  }
  FILE* csv = nullptr;
  if (csv_path != nullptr) {
    csv = std::fopen(csv_path, "w");
    if (csv == nullptr) {
      std::perror(csv_path);
      return 1;
    }
    std::fprintf(csv, "step");
    for (int i = 0; i < STATE_DIM; ++i) std::fprintf(csv, ",x%d", i);
    for (int i = 0; i < INPUT_DIM; ++i) std::fprintf(csv, ",u%d", i);
    for (int i = 0; i < STATE_DIM; ++i) std::fprintf(csv, ",xref%d", i);
    std::fprintf(csv, "\n");
  }

  vesk_load_problem(&cache, &work);
  vesk_default_settings(&settings);
  settings.max_iterations = 2000;
  vesk_load_reference(&Xref_total);
  StateVector x_current = Xref_total.col(0);
  work.x.col(0) = x_current;
  work.Xref = Xref_total.leftCols<HORIZON>();
  const int fault = vesk_check_problem(&solver);
  if (fault != VESK_OK) {
    std::fprintf(stderr, "%s: the problem fails its check: %s\n", argv[0],
                 vesk_error_message(fault));
    return 1;
  }

  static int iterations[STEPS];
  static double micros[STEPS];
  int converged = 0;
  double worst_error = 0.0;
  std::printf("%5s %10s %9s %12s %14s\n", "step", "iterations", "converged", "solve [us]", "error");
  for (int i = 0; i < STEPS; ++i) {
    work.x.col(0) = x_current;
    work.Xref = Xref_total.middleCols<HORIZON>(i);
    const auto start = std::chrono::steady_clock::now();
    const int result = vesk_solve_mpc(&solver);
    const auto end = std::chrono::steady_clock::now();
    iterations[i] = work.iteration;
    micros[i] = std::chrono::duration<double, std::micro>(end - start).count();
    converged += result == 0 ? 1 : 0;
    const double error = (x_current - Xref_total.col(i)).norm();
    worst_error = std::max(worst_error, error);
    if (i % every == 0 || i == STEPS - 1) {
      std::printf("%5d %10d %9s %12.1f %14.6f\n", i, iterations[i], result == 0 ? "yes" : "no",
                  micros[i], error);
    }
    if (csv != nullptr) {
      std::fprintf(csv, "%d", i);
      for (int r = 0; r < STATE_DIM; ++r) std::fprintf(csv, ",%.17g", x_current(r));
      for (int r = 0; r < INPUT_DIM; ++r) std::fprintf(csv, ",%.17g", work.u(r, 0));
      for (int r = 0; r < STATE_DIM; ++r) std::fprintf(csv, ",%.17g", Xref_total(r, i));
      std::fprintf(csv, "\n");
    }
    StateVector x_next;
    x_next.noalias() = work.Adyn.lazyProduct(x_current) + work.Bdyn.lazyProduct(work.u.col(0));
    x_current = x_next;
  }
  // A CSV that did not reach the disk is a failed run, not a quiet one.
  if (csv != nullptr) {
    const bool write_failed = std::ferror(csv) != 0;
    if (std::fclose(csv) != 0 || write_failed) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], csv_path, std::strerror(errno));
      return 1;
    }
  }

  const int worst_iterations = *std::max_element(iterations, iterations + STEPS);
  const double worst_micros = *std::max_element(micros, micros + STEPS);
  // The plant ends at time step STEPS; the reference runs on to REF_LENGTH - 1.
  const StateVector lag = x_current - Xref_total.col(STEPS);
  const StateVector to_end = x_current - Xref_total.col(REF_LENGTH - 1);
  std::printf("steps converged: %d of %d\n", converged, STEPS);
  std::printf("iterations: median %d, worst %d\n", median(iterations, STEPS), worst_iterations);
  std::printf("solve time: median %.1f us, worst %.1f us\n", median(micros, STEPS), worst_micros);
  std::printf("worst tracking error: %.6f\n", worst_error);
  std::printf("final state against the reference at step %d: error %.6f\n", STEPS, lag.norm());
  std::printf("final state against the end of the reference (step %d): error %.6f\n",
              REF_LENGTH - 1, to_end.norm());
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  return converged == STEPS ? 0 : 1;
}
