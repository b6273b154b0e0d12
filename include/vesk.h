#ifndef VESK_H
#define VESK_H

#include <Eigen/Core>
#include <cstdint>

#include "vesk_config.h"

#if defined(__FAST_MATH__)
#error "vesk needs IEEE arithmetic: its NaN handling and residual tests break under -ffast-math"
#endif

// Chosen when the library is configured (VESK_STATE_DIM, VESK_INPUT_DIM,
// VESK_HORIZON, or a problem file); every record has these shapes.
constexpr int STATE_DIM = VESK_STATE_DIM;
constexpr int INPUT_DIM = VESK_INPUT_DIM;
constexpr int HORIZON = VESK_HORIZON;
static_assert(STATE_DIM >= 1 && INPUT_DIM >= 1, "at least one state and one input");
static_assert(HORIZON >= 2, "a horizon needs at least two knots");

using StateVector = Eigen::Matrix<double, STATE_DIM, 1>;
using InputVector = Eigen::Matrix<double, INPUT_DIM, 1>;
using StateTrajectory = Eigen::Matrix<double, STATE_DIM, HORIZON>;
using InputTrajectory = Eigen::Matrix<double, INPUT_DIM, HORIZON - 1>;

constexpr std::int32_t STATUS_CONVERGED = 1;
constexpr std::int32_t STATUS_IN_PROGRESS = 11;

// What a setup call refuses, with vesk_error_message's sentence for each.
enum VeskError : std::int32_t {
  VESK_OK = 0,
  VESK_ERROR_MODEL_NOT_FINITE = 1,      // Adyn, Bdyn, Q or R holds a NaN or an infinity
  VESK_ERROR_RHO = 2,                   // rho is not positive and finite
  VESK_ERROR_INPUT_WEIGHT = 3,          // some diag(R) + rho is not positive and finite
  VESK_ERROR_STATE_WEIGHT = 4,          // some diag(Q) + rho is negative or not finite
  VESK_ERROR_RICCATI_DIVERGED = 5,      // no solution of the Riccati equation was found
  VESK_ERROR_CLOSED_LOOP_UNSTABLE = 6,  // the LQR feedback leaves an unstable mode
};

// Plain records: no constructors of their own, so static instances keep the
// zeros of static storage until someone fills them.

struct VeskSettings {
  double primal_tolerance;      // both primal residuals must be strictly below it
  double dual_tolerance;        // both dual residuals must be strictly below it
  std::int32_t max_iterations;  // vesk_solve: linear-cost repetitions; vesk_solve_mpc: cap
  std::int32_t check_interval;  // test when iteration is a multiple of it (below 1 counts as 1)
  std::int32_t state_bounds_enabled;  // non-zero: clip the state slack to its box
  std::int32_t input_bounds_enabled;  // non-zero: clip the input slack to its box
};

// Infinite-horizon LQR solution for diag(Q) + rho*I and diag(R) + rho*I,
// computed once before solving (offline, or by vesk_compute_cache); the
// solver only reads it.
struct VeskCache {
  double rho;                                           // ADMM penalty
  Eigen::Matrix<double, INPUT_DIM, STATE_DIM> Kinf;     // feedback gain
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> Pinf;     // cost-to-go matrix
  Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> Quu_inv;  // inverse input Hessian
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> AmBKt;    // (Adyn - Bdyn*Kinf)^T
};

struct VeskWorkspace {
  // Trajectories: column k of a state trajectory belongs to knot k (0..N-1),
  // column k of an input trajectory to the interval from knot k to k+1
  // (0..N-2), with N = HORIZON.
  StateTrajectory x;  // states; column 0 is the initial state, written only by the caller
  InputTrajectory u;  // inputs; column 0 is the one to apply
  StateTrajectory q;  // linear state cost
  InputTrajectory r;  // linear input cost
  StateTrajectory p;  // linear cost-to-go; column N-1 is the terminal one
  InputTrajectory d;  // feedforward term

  // ADMM variables
  StateTrajectory state_slack;      // slack as the last roll-forward left it
  StateTrajectory state_slack_new;  // x + state_dual, clipped when enabled
  InputTrajectory input_slack;      // slack as the last roll-forward left it
  InputTrajectory input_slack_new;  // u + input_dual, clipped when enabled
  StateTrajectory state_dual;       // scaled dual of the state bounds
  InputTrajectory input_dual;       // scaled dual of the input bounds

  // Termination test
  double state_primal_residual;  // max |x - state_slack_new|
  double input_primal_residual;  // max |u - input_slack_new|
  double state_dual_residual;    // rho * max |state_slack - state_slack_new|
  double input_dual_residual;    // rho * max |input_slack - input_slack_new|
  std::int32_t status;           // STATUS_IN_PROGRESS or STATUS_CONVERGED; 0 before any solve
  std::int32_t iteration;        // iteration counter of the latest solve call

  // Model, bounds and reference
  StateVector Q;  // diagonal of the state weight
  InputVector R;  // diagonal of the input weight; no phase reads it
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> Adyn;  // next state = Adyn*x + Bdyn*u
  Eigen::Matrix<double, STATE_DIM, INPUT_DIM> Bdyn;
  InputTrajectory input_min;  // element-wise input box
  InputTrajectory input_max;
  StateTrajectory state_min;  // element-wise state box
  StateTrajectory state_max;
  StateTrajectory Xref;  // reference state at each knot of the window
};

// A bundle of borrowed pointers; it owns nothing.
struct VeskSolver {
  VeskSettings* settings;
  VeskCache* cache;
  VeskWorkspace* work;
};

// The records' sizes and alignment as the library was compiled. Eigen aligns
// fixed-size matrices as the CPU flags allow, so the layout follows them:
// code that shares records with the library must be compiled with the same
// flags, and vesk_layout_matches() tells whether it was.
struct VeskLayout {
  std::uint32_t settings_size;
  std::uint32_t cache_size;
  std::uint32_t workspace_size;
  std::uint32_t workspace_alignment;
};

// Every function reads settings and cache, works in place on the workspace,
// and never allocates.
extern "C" {

// Setup, once per model and rho: reads Adyn, Bdyn, Q and R from the workspace
// and writes rho, Kinf, Pinf, Quu_inv and AmBKt into the cache, the
// infinite-horizon LQR solution for diag(Q) + rho*I and diag(R) + rho*I.
// Returns VESK_OK, or a VeskError with the cache left untouched. Computes in
// double in bounded work; no heap, no exceptions, a few kilobytes of stack
// (about 12 * STATE_DIM^2 doubles: 13 KB at 12 states).
int vesk_compute_cache(VeskSolver* solver, double rho);

// A short sentence for any code, known or not; never null.
const char* vesk_error_message(int code);

// backward_pass_grad, then forward_pass.
void update_primal(VeskSolver* solver);

// Backward sweep k = N-2..0: writes d and p[:,0..N-2] from q[:,0..N-2], r and
// p[:,N-1].
void backward_pass_grad(VeskSolver* solver);

// Forward rollout i = 0..N-2: writes u and x[:,1..N-1] from x[:,0] and d.
void forward_pass(VeskSolver* solver);

// Writes input_slack_new = u + input_dual and state_slack_new = x + state_dual,
// each clipped to its box when its switch is non-zero.
void update_slack(VeskSolver* solver);

// Adds u - input_slack_new to input_dual and x - state_slack_new to state_dual.
void update_dual(VeskSolver* solver);

// Linear costs for the next primal update: writes r, q and p[:,N-1] from Xref,
// Q, Pinf, rho and the new slacks and duals.
void update_linear_cost(VeskSolver* solver);

// Profiling harness: runs update_primal, update_slack and update_dual 1000
// times each and update_linear_cost max_iterations times, timing each group,
// writes one empty line to standard output, then makes one termination test.
// Writes the four elapsed times in seconds. Returns 0 (status 1, iteration 1)
// when the test ran and passed, else 1 (status 11, iteration 2) after copying
// the new slacks into state_slack and input_slack. Host only.
int vesk_solve(VeskSolver* solver, double* primal_time, double* slack_time, double* dual_time,
               double* linear_cost_time);

// Does nothing.
void vesk_init(VeskSolver* solver);

// Iterates ADMM on the workspace as the caller left it: keeping the slacks
// and duals of the previous solve is the warm start, zeroing them a cold one.
// Each iteration runs update_linear_cost, update_primal, update_slack and
// update_dual; every check_interval-th iteration (below 1 counts as 1) tests
// the four residuals, and otherwise, or when the test fails, copies the new
// slacks into state_slack and input_slack. Returns 0 with status 1 once the
// test passes, iteration holding the iterations run; 1 with status 11 when
// max_iterations (0 or less runs nothing) is spent. No output, no clock.
int vesk_solve_mpc(VeskSolver* solver);

// The layout the library was compiled with.
VeskLayout vesk_library_layout(void);

}  // extern "C"

// True when this translation unit sees the records as the library does.
inline bool vesk_layout_matches() {
  const VeskLayout library = vesk_library_layout();
  return library.settings_size == sizeof(VeskSettings) && library.cache_size == sizeof(VeskCache) &&
         library.workspace_size == sizeof(VeskWorkspace) &&
         library.workspace_alignment == alignof(VeskWorkspace);
}

#endif  // VESK_H
