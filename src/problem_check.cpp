// The problem check and the sentence for every error code. A solve trusts
// its records; these are the questions a caller should ask once, before
// trusting them too.

#include <cmath>
#include <limits>

#include "admm_internal.h"
#include "linear_solve.h"

namespace {

bool positive_and_finite(double value) { return value > 0.0 && std::isfinite(value); }

// Also false for NaN.
bool usable_tolerance(double tolerance) { return tolerance >= 0.0; }

// NaN in either bound, or a lower bound above its upper bound; the caller
// tells which. Infinite bounds are fine: they are how a side is left open.
template <typename Bound>
int bound_fault(const Bound& lower, const Bound& upper) {
  if (lower.hasNaN() || upper.hasNaN()) return VESK_ERROR_BOUND_NAN;
  if ((lower.array() > upper.array()).any()) return VESK_ERROR_BOUNDS_CROSSED;
  return VESK_OK;
}

}  // namespace

int constant_time_fault(const VeskSolver* solver) {
  if (solver == nullptr || solver->settings == nullptr || solver->cache == nullptr ||
      solver->work == nullptr) {
    return VESK_ERROR_NULL_POINTER;
  }
  if (misaligned(solver->settings) || misaligned(solver->cache) || misaligned(solver->work)) {
    return VESK_ERROR_MISALIGNED;
  }
  if (!positive_and_finite(solver->cache->rho)) return VESK_ERROR_RHO;
#if VESK_STAGE_CACHE
  // The penalties stand in for rho in every phase, and the scales divide the
  // residuals.
  for (int i = 0; i < STATE_DIM; ++i)
    if (!positive_and_finite(solver->cache->state_penalty(i)) ||
        !positive_and_finite(solver->cache->state_scale(i)))
      return VESK_ERROR_RHO;
  for (int i = 0; i < INPUT_DIM; ++i)
    if (!positive_and_finite(solver->cache->input_penalty(i)) ||
        !positive_and_finite(solver->cache->input_scale(i)))
      return VESK_ERROR_RHO;
  // So do the state knots' own penalties, which a narrow box can overflow,
  // and the narrowings, which divide the residuals.
  const VeskCache& cache = *solver->cache;
  const auto state = knot_penalties(cache.state_penalty, cache.state_narrowing).array();
  if (!(state > 0).all() || !(state < INFINITY).all() ||
      !(cache.input_narrowing.array() > 0).all() || !cache.input_narrowing.allFinite())
    return VESK_ERROR_BOUND_SCALE;
#endif
  if (!usable_tolerance(solver->settings->primal_tolerance) ||
      !usable_tolerance(solver->settings->dual_tolerance)) {
    return VESK_ERROR_TOLERANCE;
  }
  return VESK_OK;
}

bool model_finite(const VeskWorkspace& work) {
  if (!work.Adyn.allFinite() || !work.Bdyn.allFinite()) return false;
  if (work.full_weights != 0) {
    return work.state_weight.allFinite() && work.input_weight.allFinite() &&
           work.cross_weight.allFinite();
  }
  return work.Q.allFinite() && work.R.allFinite();
}

namespace {

// Equal to its transpose to the scalar's rounding of the largest entry: a
// weight computed as C' W C in the scalar comes out that close.
template <typename Matrix>
bool weight_symmetric(const Matrix& M) {
  const double tolerance = VESK_SCALAR_IS_FLOAT ? 1e-6 : 1e-12;
  const auto D = M.template cast<double>().eval();
  return (D - D.transpose()).cwiseAbs().maxCoeff() <= tolerance * D.cwiseAbs().maxCoeff();
}

// Out of line: its matrices then take stack only while it runs, not in
// the frame of every setup call that checks the weights.
__attribute__((noinline)) int full_weight_fault(const VeskWorkspace& work) {
  if (!weight_symmetric(work.state_weight) || !weight_symmetric(work.input_weight))
    return VESK_ERROR_WEIGHT_NOT_SYMMETRIC;
  // Judged on the symmetric parts, which are what the costs use.
  Eigen::Matrix<double, STATE_DIM + INPUT_DIM, STATE_DIM + INPUT_DIM> joint;
  joint.topLeftCorner<STATE_DIM, STATE_DIM>() = work.state_weight.cast<double>();
  joint.bottomRightCorner<INPUT_DIM, INPUT_DIM>() = work.input_weight.cast<double>();
  joint.topRightCorner<STATE_DIM, INPUT_DIM>() = work.cross_weight.cast<double>();
  joint.bottomLeftCorner<INPUT_DIM, STATE_DIM>() = work.cross_weight.transpose().cast<double>();
  for (int j = 0; j < joint.cols(); ++j)
    for (int i = j + 1; i < joint.rows(); ++i)
      joint(i, j) = joint(j, i) = (joint(i, j) + joint(j, i)) * 0.5;
  // Eigenvalues to the rounding of the scalar the weights are stored in:
  // C' W C rounded to float is singular only to a float's precision.
  const double tolerance =
      64.0 * (STATE_DIM + INPUT_DIM) * std::numeric_limits<VeskScalar>::epsilon();
  const Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> R =
      joint.bottomRightCorner<INPUT_DIM, INPUT_DIM>();
  if (!(smallest_eigenvalue(R) > tolerance)) return VESK_ERROR_INPUT_WEIGHT;
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> Q = joint.topLeftCorner<STATE_DIM, STATE_DIM>();
  if (!(smallest_eigenvalue(Q) >= -tolerance)) return VESK_ERROR_STATE_WEIGHT;
  if (!(smallest_eigenvalue(joint) >= -tolerance)) return VESK_ERROR_JOINT_WEIGHT_NOT_PSD;
  return VESK_OK;
}

}  // namespace

int weight_fault(const VeskWorkspace& work) {
  if (work.full_weights != 0) return full_weight_fault(work);
  // Written so that a NaN fails; -0 counts as a zero weight.
  if (!(work.R.array() > 0).all()) return VESK_ERROR_INPUT_WEIGHT;
  if (!(work.Q.array() >= 0).all()) return VESK_ERROR_STATE_WEIGHT;
  return VESK_OK;
}

extern "C" {

int vesk_check_problem(const VeskSolver* solver) {
  const int fault = constant_time_fault(solver);
  if (fault != VESK_OK) return fault;
  const VeskSettings& settings = *solver->settings;
  const VeskCache& cache = *solver->cache;
  const VeskWorkspace& work = *solver->work;

  if (!model_finite(work)) return VESK_ERROR_MODEL_NOT_FINITE;
  // The solve converges to a QP that is convex only with Q >= 0 and R > 0
  // (full weights: Q PSD, R PD, [Q S; S' R] PSD), and the polish solves that
  // QP as it is given.
  const int weights = weight_fault(work);
  if (weights != VESK_OK) return weights;
  if (!cache.Kinf.allFinite() || !cache.Pinf.allFinite() || !cache.Quu_inv.allFinite() ||
      !cache.AmBKt.allFinite()) {
    return VESK_ERROR_CACHE_NOT_FINITE;
  }
#if VESK_STAGE_CACHE
  for (const VeskStage& stage : cache.stage) {
    if (!stage.K.allFinite() || !stage.Quu_inv.allFinite() || !stage.AmBKt.allFinite() ||
        !stage.Kt.allFinite()) {
      return VESK_ERROR_CACHE_NOT_FINITE;
    }
    // The sweep reads Kt, the rollout K: a stage filled by hand with one
    // and not the other would solve with two different gains.
    if (!(stage.Kt.array() == stage.K.transpose().array()).all())
      return VESK_ERROR_CACHE_NOT_FINITE;
  }
  if (!cache.QN.allFinite() || !cache.terminal_linear.allFinite()) {
    return VESK_ERROR_CACHE_NOT_FINITE;
  }
#endif
  if (!work.Xref.allFinite()) return VESK_ERROR_REFERENCE_NOT_FINITE;
  if (!work.Uref.allFinite()) return VESK_ERROR_INPUT_REFERENCE_NOT_FINITE;
  // What is an infinity as a bound is one as a reference too.
  const VeskScalar limit = VeskScalar(VESK_INFINITE_BOUND);
  if (!(work.Xref.cwiseAbs().array() < limit).all() ||
      !(work.Uref.cwiseAbs().array() < limit).all())
    return VESK_ERROR_REFERENCE_TOO_LARGE;
  // So is an affine term that size: no input could balance it.
  if (!(work.affine_term.cwiseAbs().array() < limit).all()) return VESK_ERROR_AFFINE_TERM;
  if (!work.x.col(0).allFinite()) return VESK_ERROR_INITIAL_STATE_NOT_FINITE;
  // The first iteration starts from these: update_linear_cost reads the new
  // slacks and the duals, the first dual residual the old slacks.
  if (!work.state_slack.allFinite() || !work.state_slack_new.allFinite() ||
      !work.input_slack.allFinite() || !work.input_slack_new.allFinite() ||
      !work.state_dual.allFinite() || !work.input_dual.allFinite()) {
    return VESK_ERROR_WARM_START_NOT_FINITE;
  }
  // Bounds that are switched off are never read.
  if (settings.input_bounds_enabled != 0) {
    const int bounds = bound_fault(work.input_min, work.input_max);
    if (bounds != VESK_OK) return bounds;
  }
  if (settings.state_bounds_enabled != 0) {
    const int bounds = bound_fault(work.state_min, work.state_max);
    if (bounds != VESK_OK) return bounds;
    // Written so that a NaN fails; -0 is a zero weight, a hard box.
    if (!(work.state_bound_weight.array() >= 0).all() || !work.state_bound_weight.allFinite())
      return VESK_ERROR_STATE_BOUND_WEIGHT;
  }
  return VESK_OK;
}

const char* vesk_error_message(int code) {
  switch (code) {
    case VESK_OK:
      return "no error: the call succeeded";
    case VESK_ERROR_MODEL_NOT_FINITE:
      return "the model or the weights hold a value that is not finite (NaN or infinity)";
    case VESK_ERROR_RHO:
      return "rho must be positive and finite";
    case VESK_ERROR_INPUT_WEIGHT:
      return "the input weight R is not positive definite (a diagonal: some entry is not "
             "positive), or overflows with rho added: the QP needs R > 0";
    case VESK_ERROR_STATE_WEIGHT:
      return "the state weight Q is not positive semidefinite (a diagonal: some entry is "
             "negative), or overflows with rho added: the QP needs Q >= 0";
    case VESK_ERROR_RICCATI_DIVERGED:
      return "the Riccati equation has no stabilising solution: an unstable mode may be out of "
             "the inputs' reach";
    case VESK_ERROR_CLOSED_LOOP_UNSTABLE:
      return "the LQR feedback leaves the model unstable: an unstable mode may carry too little "
             "weight against the others to be seen";
    case VESK_ERROR_NULL_POINTER:
      return "the solver bundle or one of its settings, cache and workspace pointers is null";
    case VESK_ERROR_MISALIGNED:
      return "a record is not aligned as the library needs: allocate it with aligned_alloc and "
             "the alignment from vesk_library_layout";
    case VESK_ERROR_TOLERANCE:
      return "the primal and dual tolerances must not be NaN or negative";
    case VESK_ERROR_CACHE_NOT_FINITE:
      return "the cache (Kinf, Pinf, Quu_inv, AmBKt, or a stage, QN or terminal_linear) holds a "
             "value that is not finite, or a stage's Kt is not its K transposed";
    case VESK_ERROR_REFERENCE_NOT_FINITE:
      return "the reference window Xref holds a value that is not finite";
    case VESK_ERROR_INITIAL_STATE_NOT_FINITE:
      return "the initial state x[:,0] holds a value that is not finite";
    case VESK_ERROR_WARM_START_NOT_FINITE:
      return "a slack or dual kept from an earlier solve is not finite: zero the slacks and "
             "duals to start cold";
    case VESK_ERROR_BOUND_NAN:
      return "an enabled bound is NaN (use an infinity to leave a side open)";
    case VESK_ERROR_BOUNDS_CROSSED:
      return "an enabled lower bound lies above its upper bound";
    case 16:
      return "code 16 is retired and never returned: an initial state outside its box is no "
             "fault, since knot 0 is given";
    case VESK_ERROR_REFERENCE_WINDOW:
      return "the reference window reaches outside the reference table";
    case VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE:
      return "the terminal weight holds a value that is not finite (NaN, infinity, or beyond "
             "the scalar's range)";
    case VESK_ERROR_TERMINAL_WEIGHT_NOT_SYMMETRIC:
      return "the terminal weight is not symmetric (to 1e-12 of its largest entry)";
    case VESK_ERROR_TERMINAL_WEIGHT_NOT_PSD:
      return "the terminal weight is not positive semidefinite";
    case VESK_ERROR_STAGE_RECURSION:
      return "the per-stage Riccati recursion met a singular input Hessian or a value beyond the "
             "scalar's range";
    case VESK_ERROR_INPUT_REFERENCE_NOT_FINITE:
      return "the input reference window Uref holds a value that is not finite";
    case VESK_ERROR_POLISH_FACTOR:
      return "the QP's own Riccati recursion, for the polish's factorisation, met a singular "
             "input Hessian or a value beyond double's range";
    case VESK_ERROR_STATE_BOUND_WEIGHT:
      return "a state bound weight is negative, NaN or infinite: use 0 for a hard box and a "
             "positive weight for a soft one";
    case VESK_ERROR_REFERENCE_TOO_LARGE:
      return "a reference (Xref or Uref) holds a value at or beyond 1e20 in magnitude, which the "
             "solver takes for an infinity: a reference far beyond the boxes only pushes to "
             "their bounds, so give one within reach";
    case VESK_ERROR_BOUND_SCALE:
      return "a box is so narrow (or so wide) that its penalty, rho over the square of its "
             "half-width, leaves the scalar's range: widen the box, or turn scaling off (a bound "
             "at or beyond 1e20 in magnitude counts as absent)";
    case VESK_ERROR_TARGET_NOT_FINITE:
      return "the steady-state target (C, y, the input target, the weights or the affine term) "
             "holds a value that is not finite";
    case VESK_ERROR_TARGET_WEIGHT:
      return "a steady-state target weight is negative: weight a miss by zero or more";
    case VESK_ERROR_STEADY_STATE_UNDETERMINED:
      return "the target leaves the steady state undetermined: weight more outputs or inputs, "
             "and give a measured disturbance that no input reaches as the affine term c, not "
             "as a state";
    case VESK_ERROR_NO_STEADY_STATE:
      return "no steady state x = A x + B u + c lies inside the state and input boxes";
    case VESK_ERROR_AFFINE_TERM:
      return "the affine term holds a value that is not finite, or at or beyond 1e20 in "
             "magnitude";
    case VESK_ERROR_WEIGHT_NOT_SYMMETRIC:
      return "the full state or input weight is not symmetric (to 1e-12 of its largest entry, "
             "1e-6 in a float build)";
    case VESK_ERROR_JOINT_WEIGHT_NOT_PSD:
      return "the joint weight [Q S; S' R] of the states, the inputs and the cross term S is not "
             "positive semidefinite: S is too large for Q and R";
    default:
      return "unknown error code";
  }
}

const char* vesk_solve_message(int result) {
  switch (result) {
    case VESK_SOLVED:
      return "solved: the residual test passed or a polish was accepted";
    case VESK_MAX_ITERATIONS:
      return "max_iterations reached: the budget ran out before the residual test passed";
    case VESK_INFEASIBLE:
      return "infeasible: no input sequence keeps the states inside their hard bounds (a "
             "certificate was checked); the duals were cleared for the next step";
    default:
      return result < 0 ? vesk_error_message(-result) : "unknown solve result";
  }
}

}  // extern "C"
