#ifndef VESK_ADMM_INTERNAL_H
#define VESK_ADMM_INTERNAL_H

#include "vesk.h"

// Pieces of the termination test shared by the profiling call and the
// iterating solve, so that both decide convergence the same way.

// True when iteration is a multiple of check_interval (below 1 counts as 1).
bool termination_test_due(const VeskSettings& settings, std::int32_t iteration);

// Computes and stores the four residuals; true when all four are strictly
// below their tolerances. A NaN anywhere in a difference makes that residual
// NaN, which fails.
bool residuals_pass(VeskSolver* solver);

// state_slack := state_slack_new, input_slack := input_slack_new.
void roll_slacks_forward(VeskWorkspace& work);

#endif  // VESK_ADMM_INTERNAL_H
