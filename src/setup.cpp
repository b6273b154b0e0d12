// The settings records callers start from, and the one setup call that
// brings the derived records up to date with the settings and the data.

#include "vesk.h"

extern "C" {

void vesk_default_settings(VeskSettings* settings) {
  // With the polished solve these end each step at the QP's optimum: the
  // polish is tried whenever the bounds the iterate sits on settle, and a
  // residual test this tight leaves the answer close to it where the polish
  // is refused. bench/defaults.py measures the choice.
  settings->primal_tolerance = VESK_DEFAULT_TOLERANCE;
  settings->dual_tolerance = VESK_DEFAULT_TOLERANCE;
  settings->max_iterations = VESK_DEFAULT_MAX_ITERATIONS;
  settings->check_interval = 1;
  settings->input_bounds_enabled = 1;
  settings->state_bounds_enabled = 1;
#if VESK_STAGE_CACHE
  // Measured on five problems in their own units (bench/units.sh): together
  // they turn failing steps into converging ones where either alone does
  // not. The scale applies when the stages are next computed (vesk_setup).
  settings->scaling = 1;
  settings->adaptive_rho_interval = 25;
#endif
}

void vesk_profile_settings(VeskSettings* settings) {
  vesk_default_settings(settings);
  settings->primal_tolerance = VeskScalar(0.001);
  settings->dual_tolerance = VeskScalar(0.001);
  settings->max_iterations = 100;
}

int vesk_setup(VeskSolver* solver, VeskPolishFactor* factor) {
  // The data as given first: a fault found here leaves every record as it was.
  const int given = vesk_check_problem(solver);
  if (given != VESK_OK) return given;
#if VESK_STAGE_CACHE
  // The stages for the settings' scale and the bounds as they are now; the
  // update leaves the cache untouched when it refuses.
  const int stages = vesk_update_stage_cache(solver);
  if (stages != VESK_OK) return stages;
  // The new scale's penalties, which the solve checks in constant time.
  const int scaled = vesk_check_problem(solver);
  if (scaled != VESK_OK) return scaled;
#endif
  if (factor == nullptr) return VESK_OK;
  return vesk_compute_polish_factor(solver, factor);
}

}  // extern "C"
