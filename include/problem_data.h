#ifndef VESK_PROBLEM_DATA_H
#define VESK_PROBLEM_DATA_H

#include "vesk.h"

// The tables of the problem this build solves: the built-in one, or those
// generated from the problem file given at configure time.
constexpr int REF_LENGTH = VESK_REF_LENGTH;  // time steps in the reference

// Row-major constant tables.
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
// Element-wise bounds, the same at every knot.
extern const double input_min_data[INPUT_DIM];
extern const double input_max_data[INPUT_DIM];
extern const double state_min_data[STATE_DIM];
extern const double state_max_data[STATE_DIM];

// The whole reference, column k = time step k.
using ReferenceTable = Eigen::Matrix<double, STATE_DIM, REF_LENGTH>;

extern "C" {

// Copies the tables into cache and work, sets every knot's bounds from the
// bound tables (+-0.5 on inputs and +-5 on states, built in), and zeroes the trajectories, ADMM
// variables, residuals, status and iteration. Leaves Xref and the settings alone.
void vesk_load_problem(VeskCache* cache, VeskWorkspace* work);

// The profiler's settings: tolerances 1e-3, 100 iterations, check interval 1,
// both bounds on.
void vesk_default_settings(VeskSettings* settings);

// Xref_total := the transpose of Xref_data.
void vesk_load_reference(ReferenceTable* Xref_total);

// work.Xref := reference time steps first..first+HORIZON-1, straight from the
// table (no copy of the whole reference, for targets short of RAM). Returns
// VESK_OK, or VESK_ERROR_REFERENCE_WINDOW with Xref untouched when first is
// outside 0..REF_LENGTH-HORIZON.
int vesk_load_reference_window(VeskWorkspace* work, int first);

}  // extern "C"

#endif  // VESK_PROBLEM_DATA_H
