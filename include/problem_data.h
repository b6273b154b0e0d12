#ifndef VESK_PROBLEM_DATA_H
#define VESK_PROBLEM_DATA_H

#include "vesk.h"

// The tables of the problem this build solves: the built-in one, or those
// generated from the problem file given at configure time.
constexpr int REF_LENGTH = VESK_REF_LENGTH;  // time steps in the reference

// Row-major constant tables, written as decimals and stored in VeskScalar:
// in a float build each entry is the float nearest to its decimal.
extern const VeskScalar rho_value;
extern const VeskScalar Adyn_data[STATE_DIM * STATE_DIM];
extern const VeskScalar Bdyn_data[STATE_DIM * INPUT_DIM];
extern const VeskScalar Q_data[STATE_DIM];
extern const VeskScalar R_data[INPUT_DIM];
// Non-zero: the full weights below are the weights (Q_data and R_data hold
// their diagonals); 0: Q_data and R_data are, and these are zero.
extern const int full_weights_value;
extern const VeskScalar state_weight_data[STATE_DIM * STATE_DIM];
extern const VeskScalar input_weight_data[INPUT_DIM * INPUT_DIM];
extern const VeskScalar cross_weight_data[STATE_DIM * INPUT_DIM];
extern const VeskScalar Kinf_data[INPUT_DIM * STATE_DIM];
extern const VeskScalar Pinf_data[STATE_DIM * STATE_DIM];
extern const VeskScalar Quu_inv_data[INPUT_DIM * INPUT_DIM];
extern const VeskScalar AmBKt_data[STATE_DIM * STATE_DIM];
extern const VeskScalar Xref_data[REF_LENGTH * STATE_DIM];
extern const VeskScalar Uref_data[REF_LENGTH * INPUT_DIM];  // input reference, row k = step k
// The first plant state of a closed loop that runs the problem (the
// firmware's): the file's initial_state, or the reference's first row.
extern const VeskScalar initial_state_data[STATE_DIM];
// Added to the command the plant receives at step k of such a loop (row k;
// zero where the file gives none).
extern const VeskScalar input_disturbance_data[REF_LENGTH * INPUT_DIM];
// The affine term of the dynamics at each time step (row k), zero where the
// file gives none; the reference windows carry it into work.affine_term.
extern const VeskScalar affine_term_data[REF_LENGTH * STATE_DIM];
// Element-wise bounds, the same at every knot.
extern const VeskScalar input_min_data[INPUT_DIM];
extern const VeskScalar input_max_data[INPUT_DIM];
extern const VeskScalar state_min_data[STATE_DIM];
extern const VeskScalar state_max_data[STATE_DIM];
// The soft state bounds' weight, per element (0: a hard box).
extern const VeskScalar state_bound_weight_data[STATE_DIM];
#if VESK_STAGE_CACHE
// The per-stage cache: stage k's matrix, row-major, at k * rows * cols.
extern const VeskScalar stage_K_data[(HORIZON - 1) * INPUT_DIM * STATE_DIM];
extern const VeskScalar stage_Quu_inv_data[(HORIZON - 1) * INPUT_DIM * INPUT_DIM];
extern const VeskScalar stage_AmBKt_data[(HORIZON - 1) * STATE_DIM * STATE_DIM];
extern const VeskScalar QN_data[STATE_DIM * STATE_DIM];
extern const VeskScalar terminal_linear_data[STATE_DIM * STATE_DIM];
#endif

// For people, not for the solve: the time step in seconds (0 when the problem
// does not say), the problem file's "name" ("" when it gives none) and a
// label for every state and input, which plots and reports use.
extern const double dt_value;
extern const char* const problem_title_data;
extern const char* const state_names_data[STATE_DIM];
extern const char* const input_names_data[INPUT_DIM];

// With input-rate limits (VESK_RATE_LIMITED) the tables hold the
// augmented problem: state z = [x; u_prev], input du, u = u_prev + du. The
// plant's own states are the first PLANT_STATE_DIM.
constexpr int PLANT_STATE_DIM = VESK_RATE_LIMITED ? STATE_DIM - INPUT_DIM : STATE_DIM;
static_assert(PLANT_STATE_DIM >= 1, "a rate-limited problem keeps its plant's states");

// The input the plant receives for the solver's command at state z: the
// command itself, or with rate limits u_prev + du clipped to the input box
// (z's tail at knot 1), which the unpolished iterate meets only to its
// tolerance.
inline InputVector plant_command(const VeskWorkspace& work, const StateVector& z,
                                 const InputVector& command) {
#if VESK_RATE_LIMITED
  const InputVector u = z.tail<INPUT_DIM>() + command;
  return u.cwiseMax(work.state_min.col(1).tail<INPUT_DIM>())
      .cwiseMin(work.state_max.col(1).tail<INPUT_DIM>());
#else
  (void)work;
  (void)z;
  return command;
#endif
}

// The plant's next state for the input u it receives (disturbance
// included), plus the window's affine term for this step (its first
// column: the forecast taken as what happens); with rate limits z' =
// [A x + B u + c; u without the disturbance], since the previous input is
// what was commanded.
inline StateVector plant_step(const VeskWorkspace& work, const StateVector& z,
                              const InputVector& commanded, const InputVector& received) {
  StateVector next;
#if VESK_RATE_LIMITED
  next.head<PLANT_STATE_DIM>() =
      work.Adyn.topLeftCorner<PLANT_STATE_DIM, PLANT_STATE_DIM>().lazyProduct(
          z.head<PLANT_STATE_DIM>()) +
      work.Bdyn.topRows<PLANT_STATE_DIM>().lazyProduct(received);
  next.tail<INPUT_DIM>() = commanded;
#else
  (void)commanded;
  next.noalias() = work.Adyn.lazyProduct(z) + work.Bdyn.lazyProduct(received);
#endif
  // The tail of a rate-limited term is zero: the previous input has none.
  if (!(work.affine_term.col(0).array() == VeskScalar(0)).all()) next += work.affine_term.col(0);
  return next;
}

// The whole reference, column k = time step k.
using ReferenceTable = Eigen::Matrix<VeskScalar, STATE_DIM, REF_LENGTH>;

extern "C" {

// Copies the tables into cache and work, sets every knot's bounds from the
// bound tables (+-0.5 on inputs and +-5 on states, built in), and zeroes the
// trajectories, ADMM variables, input reference, residuals, status and
// iteration (and the affine term, which the windows fill). Leaves Xref and
// the settings alone.
void vesk_load_problem(VeskCache* cache, VeskWorkspace* work);

// Xref_total := the transpose of Xref_data.
void vesk_load_reference(ReferenceTable* Xref_total);

// work.Xref := reference time steps first..first+HORIZON-1 and work.Uref and
// work.affine_term := steps first..first+HORIZON-2, straight from the tables (no
// copy of the whole reference, for targets short of RAM). Returns VESK_OK,
// or VESK_ERROR_REFERENCE_WINDOW with both untouched when first is outside
// 0..REF_LENGTH-HORIZON.
int vesk_load_reference_window(VeskWorkspace* work, int first);

// The same window for a loop that runs the whole reference: rows past the
// table's end repeat its last row, so that near the end the horizon aims at
// where the reference stops (every row is the last one from first =
// REF_LENGTH - 1 on). Returns VESK_OK, or VESK_ERROR_REFERENCE_WINDOW with
// both untouched when first is negative.
int vesk_load_reference_window_held(VeskWorkspace* work, int first);

}  // extern "C"

#endif  // VESK_PROBLEM_DATA_H
