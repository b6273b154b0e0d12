#ifndef VESK_CLOSED_LOOP_H
#define VESK_CLOSED_LOOP_H

#include "problem_data.h"

// The short closed loop that the firmware runs and its host twin repeats:
// the embedded problem, step i solving reference window i with
// vesk_solve_mpc (warm-started: slacks and duals kept), the plant advanced
// with the first input. One line per step through `write`:
//   step <i> iterations <n> u <u[0]> ... <u[INPUT_DIM-1]>
// with the inputs as "%.17g" writes them. A step proved infeasible (no input
// keeps the hard state bounds) applies and prints vesk_first_input's
// command instead, after a note "# step <i> infeasible: ...".

// 20 steps, or as many windows as a short reference holds.
constexpr int CLOSED_LOOP_STEPS = REF_LENGTH - HORIZON + 1 < 20 ? REF_LENGTH - HORIZON + 1 : 20;
constexpr int CLOSED_LOOP_MAX_ITERATIONS = 2000;

// Loads the problem into the solver's records and runs the loop; returns the
// number of solves that neither converged nor proved their step infeasible.
int run_closed_loop(VeskSolver* solver, int max_iterations, void (*write)(const char* text));

#endif  // VESK_CLOSED_LOOP_H
