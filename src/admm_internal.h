#ifndef VESK_ADMM_INTERNAL_H
#define VESK_ADMM_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vesk.h"

// Pieces shared by the profiling call, the iterating solve and the problem
// check, so that all of them decide the same way.

// The iteration after `done` under the cap max_iterations, or 0 once the cap
// is spent. It never steps past the cap, so no cap can overflow it.
inline std::int32_t next_iteration(std::int32_t done, std::int32_t max_iterations) {
  return done < max_iterations ? done + 1 : 0;
}

// True when a record does not lie at a multiple of the alignment that the
// library's code assumes for its type (aligned vector loads would fault).
template <typename Record>
bool misaligned(const Record* record) {
  return reinterpret_cast<std::uintptr_t>(record) % alignof(Record) != 0;
}

// The checks a solve can afford on every call, in this order: null
// pointers, alignment, rho, tolerances. VESK_OK or the first VeskError found.
int constant_time_fault(const VeskSolver* solver);

// True when Adyn, Bdyn and the weights in use (Q and R, or the full ones)
// are finite.
bool model_finite(const VeskWorkspace& work);

// The signs the QP's weights need: VESK_ERROR_INPUT_WEIGHT when some R is
// not positive, else VESK_ERROR_STATE_WEIGHT when some Q is negative (NaN
// fails both), else VESK_OK. Full weights (finite): _WEIGHT_NOT_SYMMETRIC,
// then _INPUT_WEIGHT when R is not positive definite, _STATE_WEIGHT when Q
// is not positive semidefinite, _JOINT_WEIGHT_NOT_PSD when [Q S; S' R] is
// not.
int weight_fault(const VeskWorkspace& work);

// True when the affine term is zero everywhere (either zero; a NaN is not
// zero). Every solve and every polish asks, so it is one pass that ORs
// the entries' bits without their sign, which vectorises and needs no
// temporary (a maximum over the absolute values held one on the stack).
inline bool no_affine_term(const VeskWorkspace& work) {
  using Bits = std::conditional_t<sizeof(VeskScalar) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(Bits) == sizeof(VeskScalar), "a scalar of 4 or 8 bytes");
  const VeskScalar* c = work.affine_term.data();
  Bits any = 0;
  for (int i = 0; i < int(work.affine_term.size()); ++i) {
    Bits bits;
    std::memcpy(&bits, c + i, sizeof bits);
    any |= bits << 1;
  }
  return any == 0;
}

// The start of an iterating solve: the constant-time checks, then status 11
// and iteration 0 wherever the workspace can be written. 0, or the negative
// code of the fault found, for the solve to return.
int start_solve(VeskSolver* solver);

// True when iteration is a multiple of check_interval (below 1 counts as 1).
bool termination_test_due(const VeskSettings& settings, std::int32_t iteration);

// Computes and stores the four residuals; true when all four are strictly
// below their tolerances and rho is positive and finite (rho scales the dual
// residuals, so any other rho would fake or disable the dual test). A NaN
// anywhere in a difference makes that residual NaN, which fails.
bool residuals_pass(VeskSolver* solver);

// state_slack := state_slack_new, input_slack := input_slack_new.
void roll_slacks_forward(VeskWorkspace& work);

// Iterations between two looks for a proof of infeasibility: each look
// costs about a third of a primal update.
constexpr std::int32_t CERTIFICATE_INTERVAL = 20;

// True when the growth of the state multipliers (column k for knot k, 1..N-1,
// in the caller's units: penalty times dual) yields a Farkas certificate,
// checked in double with a margin for rounding, that no input sequence keeps
// the states inside their hard boxes (see admm.cpp). Never on a feasible QP.
bool proves_infeasible(const VeskSolver& solver, const StateTrajectory& growth);

// The multipliers at the last look, when that was, and whether they grow as
// on an infeasible QP.
struct InfeasibilityWatch {
  StateTrajectory last;
  InputTrajectory last_input;
  std::int32_t last_iteration;
  double last_norm;    // of (last, last_input)
  double last_growth;  // per iteration, over the last look's window
  int steady_looks;    // looks in a row whose growth kept up with the one before
};

void start_watch(const VeskSolver& solver, InfeasibilityWatch& watch);

// After a failed termination test: every CERTIFICATE_INTERVAL iterations, and
// at the last one the budget allows, looks for a proof in the multipliers'
// growth since the last look.
bool watch_proves_infeasible(const VeskSolver& solver, InfeasibilityWatch& watch,
                             std::int32_t iteration);

// Ends a solve on a proof: status STATUS_INFEASIBLE, the duals and state
// slacks zeroed and, with the per-stage cache, rho back at the setup's;
// returns VESK_INFEASIBLE.
int end_infeasible(VeskSolver* solver);

// Ends a solve whose budget ran out: VESK_MAX_ITERATIONS, and the warm start
// dropped as by end_infeasible when the watch saw the multipliers diverge.
int end_spent(VeskSolver* solver, const InfeasibilityWatch& watch);

// The polish's terminal weight QT and linear matrix T, in double, from the
// cache: Pinf - rho I and Pinf, or with the per-stage cache QN and
// terminal_linear.
void polish_terminal(const VeskCache& cache, Eigen::Matrix<double, STATE_DIM, STATE_DIM>& QT,
                     Eigen::Matrix<double, STATE_DIM, STATE_DIM>& T);

// What one try of the polish did, for tests: its solves, and how often each
// reason to leave the all-at-once steps came up.
struct PolishTrace {
  int solves;          // equality-constrained solves
  int cycles;          // a step that led back to a set already solved
  int stalls;          // a second step in a row that did not reduce the violation
  int failed;          // a solve that was no candidate at all (see Verdict.broken)
  int single_changes;  // sets reached by one change from the best set
  bool accepted;
};

// vesk_polish with its trace.
int polish_with_trace(VeskSolver* solver, const VeskPolishFactor* factor, PolishTrace* trace);

// vesk_solve_mpc_polished, with the hot try (the one before the first
// iteration, on the set the warm start holds) on or off.
int solve_mpc_polished(VeskSolver* solver, const VeskPolishFactor* factor, bool hot);

#if VESK_STAGE_CACHE
// Each element's penalty at each knot (or interval) of `narrowing`: the
// element's penalty times the knot's narrowing squared, p * (n * n), in
// the scalar, which the stages, the phases and the polish all compute the
// same way; p itself, to the bit, where n is 1.
template <typename Penalty, typename Narrowing>
auto knot_penalties(const Penalty& penalty, const Narrowing& narrowing) {
  return penalty.asDiagonal() * narrowing.cwiseAbs2();
}

// Rewrites cache rho, the penalties and the stages for a new rho, keeping
// the scale, QN and terminal_linear (the QP). VESK_OK, or a VeskError with
// the cache untouched.
int stage_cache_for_rho(VeskSolver* solver, double rho);

// Every adaptive_rho_interval-th iteration: moves rho toward the balance
// of the relative primal and dual residuals (see admm.cpp), the solve's
// moves so far in *moves, which it counts. True when it rewrote the cache
// and rescaled the duals.
bool adapt_rho(VeskSolver* solver, std::int32_t iteration, std::int32_t* moves);
#endif

#endif  // VESK_ADMM_INTERNAL_H
