#ifndef VESK_BASELINE_ADMM_H
#define VESK_BASELINE_ADMM_H

#include "vesk.h"

// The phases as a typical Eigen user writes them: ordinary products with
// temporaries, no noalias, no lazy products. The benchmarks measure the
// solver against it; a test keeps it computing the same values.
void baseline_backward_pass_grad(VeskSolver* solver);
void baseline_forward_pass(VeskSolver* solver);
void baseline_update_primal(VeskSolver* solver);
void baseline_update_slack(VeskSolver* solver);
void baseline_update_dual(VeskSolver* solver);
void baseline_update_linear_cost(VeskSolver* solver);

#endif  // VESK_BASELINE_ADMM_H
