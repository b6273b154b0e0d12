// Solves the first reference window through the installed package, with the
// dimensions its configuration header gives. Exit status: 0 solved (and, for
// the built-in problem, equal to the independent optimum), 1 wrong or not
// converged, 3 the records' layout differs from the library's. With the
// argument "layout" it prints the records' sizes and alignments instead, as
// the library sees them and as this program does.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "problem_data.h"
#include "vesk.h"

#if defined(PACKAGE_SCALAR_float) && !VESK_SCALAR_IS_FLOAT || \
    defined(PACKAGE_SCALAR_double) && VESK_SCALAR_IS_FLOAT
#error "the package and vesk_config.h disagree on the scalar"
#endif

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "layout") == 0) {
    const VeskLayout l = vesk_library_layout();
    std::printf("library %u %u %u %u %u %u %u %u\n", l.settings_size, l.cache_size,
                l.workspace_size, l.settings_alignment, l.cache_alignment, l.workspace_alignment,
                l.polish_factor_size, l.polish_factor_alignment);
    std::printf("program %zu %zu %zu %zu %zu %zu %zu %zu\n", sizeof(VeskSettings),
                sizeof(VeskCache), sizeof(VeskWorkspace), alignof(VeskSettings), alignof(VeskCache),
                alignof(VeskWorkspace), sizeof(VeskPolishFactor), alignof(VeskPolishFactor));
    return 0;
  }
  if (!vesk_layout_matches()) {
    const VeskLayout library = vesk_library_layout();
    std::fprintf(stderr,
                 "layout mismatch: the library's workspace is %u bytes, this program's %zu; "
                 "compile with the library's CPU flags\n",
                 library.workspace_size, sizeof(VeskWorkspace));
    return 3;
  }
  static VeskSettings settings;
  static VeskCache cache;
  static VeskWorkspace work;
  VeskSolver solver = {&settings, &cache, &work};
  vesk_load_problem(&cache, &work);
  vesk_profile_settings(&settings);
  // Float reaches about 1e-4 on this problem.
  settings.primal_tolerance = VESK_SCALAR_IS_FLOAT ? VeskScalar(1e-4) : VeskScalar(1e-6);
  settings.dual_tolerance = settings.primal_tolerance;
  settings.max_iterations = 20000;
#if VESK_STAGE_CACHE
  // The tables' stages are unscaled; the defaults' scale applies from here.
  if (vesk_update_stage_cache(&solver) != VESK_OK) return 1;
#endif
  vesk_load_reference_window(&work, 0);
  work.x.col(0) = work.Xref.col(0);
  if (vesk_solve_mpc(&solver) != 0) {
    std::fprintf(stderr, "no convergence in %d iterations\n", work.iteration);
    return 1;
  }
  std::printf("%s: %d states, %d inputs, horizon %d, %s; converged in %d iterations\n",
              VESK_PROBLEM_NAME, STATE_DIM, INPUT_DIM, HORIZON,
              VESK_SCALAR_IS_FLOAT ? "float" : "double", work.iteration);
#if VESK_BUILTIN_PROBLEM && VESK_HORIZON == 10
  // u_0 of the reference-start optimum, from an independent QP solve.
  const double expected[INPUT_DIM] = {0.005090976727744206, 0.004938707757010368,
                                      0.004811036720234405, 0.004684198744626758};
  double worst = 0.0;
  for (int a = 0; a < INPUT_DIM; ++a)
    worst = std::fmax(worst, std::abs(work.u(a, 0) - expected[a]));
  std::printf("max |u0 - optimum| = %.3g\n", worst);
  return worst <= 2e-4 ? 0 : 1;
#else
  return 0;
#endif
}
