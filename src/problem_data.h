#ifndef VESK_PROBLEM_DATA_H
#define VESK_PROBLEM_DATA_H

#include "vesk.h"

constexpr int REF_LENGTH = 301;  // time steps in the reference

// Row-major constant tables of the embedded problem.
extern const double rho_value;
extern const double Adyn_data[STATE_DIM * STATE_DIM];
extern const double Bdyn_data[STATE_DIM * INPUT_DIM];
extern const double Q_data[STATE_DIM];
extern const double R_data[INPUT_DIM];
extern const double Kinf_data[INPUT_DIM * STATE_DIM];
extern const double Pinf_data[STATE_DIM * STATE_DIM];
extern const double Quu_inv_data[INPUT_DIM * INPUT_DIM];
extern const double AmBKt_data[STATE_DIM * STATE_DIM];
extern const double Xref_data[REF_LENGTH * STATE_DIM];

// The whole reference, column k = time step k.
using ReferenceTable = Eigen::Matrix<double, STATE_DIM, REF_LENGTH>;

extern "C" {

// Copies the tables into cache and work, sets the bounds to +-0.5 (inputs)
// and +-5 (states), and zeroes the trajectories, ADMM variables, residuals,
// status and iteration. Leaves Xref and the settings alone.
void vesk_load_problem(VeskCache* cache, VeskWorkspace* work);

// The profiler's settings: tolerances 1e-3, 100 iterations, check interval 1,
// both bounds on.
void vesk_default_settings(VeskSettings* settings);

// Xref_total := the transpose of Xref_data.
void vesk_load_reference(ReferenceTable* Xref_total);

// work.Xref := reference time steps first..first+9, straight from the table
// (no 12x301 copy, for targets short of RAM). first must be 0..REF_LENGTH-10.
void vesk_load_reference_window(VeskWorkspace* work, int first);

}  // extern "C"

#endif  // VESK_PROBLEM_DATA_H
