#ifndef VESK_CLOSED_LOOP_H
#define VESK_CLOSED_LOOP_H

#include "problem_data.h"

// The short closed loop that the firmware runs and its host twin repeats,
// the controller a user runs: the embedded problem with the default
// settings and vesk_setup, then per step i from the file's initial state:
// reference window i, vesk_solve_mpc_polished, the command from
// vesk_first_input, the plant advanced with the command plus the file's
// input disturbance for step i, and vesk_shift_warm_start. One line per step
// through `write`:
//   step <i> iterations <n> u <command[0]> ... <command[INPUT_DIM-1]>
// with the inputs as "%.17g" writes them. A step that did not end at the
// polish gets a note first, "# step <i> <why>" (proved infeasible, budget
// spent, converged without a polish); notes are not compared.

// 20 steps, or as many windows as a short reference holds.
constexpr int CLOSED_LOOP_STEPS = REF_LENGTH - HORIZON + 1 < 20 ? REF_LENGTH - HORIZON + 1 : 20;
constexpr int CLOSED_LOOP_MAX_ITERATIONS = VESK_DEFAULT_MAX_ITERATIONS;

// Loads the problem into the solver's records and runs the loop; returns the
// number of solves that neither converged nor proved their step infeasible
// (every step when the setup refuses, with a note saying why).
int run_closed_loop(VeskSolver* solver, VeskPolishFactor* factor, int max_iterations,
                    void (*write)(const char* text));

#endif  // VESK_CLOSED_LOOP_H
