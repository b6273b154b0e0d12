#ifndef VESK_H
#define VESK_H

// GCC's AVX-512 intrinsics start from _mm512_undefined_pd(), which GCC then
// reports as used uninitialised wherever Eigen inlines them: a false positive.
#if defined(__GNUC__) && !defined(__clang__) && defined(__AVX512F__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <Eigen/Core>
#pragma GCC diagnostic pop
#else
#include <Eigen/Core>
#endif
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

// The real type of every field, table and solve call, chosen when the library
// is configured (VESK_SCALAR). Timings stay double, and the cache is
// computed in double in either build.
using VeskScalar = VESK_SCALAR;

using StateVector = Eigen::Matrix<VeskScalar, STATE_DIM, 1>;
using InputVector = Eigen::Matrix<VeskScalar, INPUT_DIM, 1>;
using StateTrajectory = Eigen::Matrix<VeskScalar, STATE_DIM, HORIZON>;
using InputTrajectory = Eigen::Matrix<VeskScalar, INPUT_DIM, HORIZON - 1>;
// A state-sized column per interval, as the affine term of the dynamics.
using StateIntervals = Eigen::Matrix<VeskScalar, STATE_DIM, HORIZON - 1>;

// Bounds a polish can hold at once, inputs and states together: 48, or
// every bound of a smaller problem. Its small system takes about
// 4 * POLISH_MAX_HELD^2 bytes of stack.
constexpr int POLISH_BOUNDS = (INPUT_DIM + STATE_DIM) * (HORIZON - 1);
constexpr int POLISH_MAX_HELD = POLISH_BOUNDS < 48 ? POLISH_BOUNDS : 48;
// Equality-constrained solves in one try of the polish.
constexpr int POLISH_MAX_SOLVES = 8;
// Iterations an active set must stay unchanged before the polish tries it.
constexpr int POLISH_AFTER_STABLE = 2;

// A bound at or beyond this magnitude on its open side (a lower bound at or
// below -1e20, an upper one at or above +1e20, compared in the scalar:
// double and float both hold it) is no bound: the scale, the residuals'
// units and the polish take it as an infinity, and the problem check
// accepts it as one; the iteration's clip never reaches it. On the other
// side such a bound bounds like any other.
constexpr double VESK_INFINITE_BOUND = 1e20;

// The ADMM penalty a setup takes where the caller or the problem file gives
// none. With the per-stage cache's scaling it is in units of the boxes (each
// element over its half-range), where 1 balances a unit weight, and the
// adaptive penalty moves it from there; without scaling it is a unit penalty
// in the caller's units.
constexpr double VESK_DEFAULT_RHO = 1.0;

// vesk_default_settings' residual tolerance and iteration budget: with the
// polished solve, the exact optimum at every step of the closed loops
// measured (bench/defaults.py); a float build's residuals stop near 1e-5.
constexpr VeskScalar VESK_DEFAULT_TOLERANCE = VeskScalar(VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-6);
constexpr std::int32_t VESK_DEFAULT_MAX_ITERATIONS = 10000;

constexpr std::int32_t STATUS_CONVERGED = 1;
constexpr std::int32_t STATUS_INFEASIBLE = 2;
constexpr std::int32_t STATUS_IN_PROGRESS = 11;

// What vesk_solve_mpc and vesk_solve_mpc_polished return when they run:
// 0 a solution, 1 the budget spent, 2 a proof that no input sequence keeps
// the states inside their hard bounds (see vesk_solve_mpc). A refusal is the
// negative of a VeskError. vesk_solve_message has a sentence for each.
constexpr std::int32_t VESK_SOLVED = 0;
constexpr std::int32_t VESK_MAX_ITERATIONS = 1;
constexpr std::int32_t VESK_INFEASIBLE = 2;

// What a setup call or the problem check refuses, with vesk_error_message's
// sentence for each. vesk_solve_mpc returns the negative of a code when it
// refuses to run.
enum VeskError : std::int32_t {
  VESK_OK = 0,
  VESK_ERROR_MODEL_NOT_FINITE = 1,      // Adyn, Bdyn, Q or R holds a NaN or an infinity
  VESK_ERROR_RHO = 2,                   // rho is not positive and finite
  VESK_ERROR_INPUT_WEIGHT = 3,          // R is not positive definite, or R + rho overflows
  VESK_ERROR_STATE_WEIGHT = 4,          // Q is not positive semidefinite, or Q + rho overflows
  VESK_ERROR_RICCATI_DIVERGED = 5,      // no solution of the Riccati equation was found
  VESK_ERROR_CLOSED_LOOP_UNSTABLE = 6,  // the LQR feedback leaves an unstable mode
  VESK_ERROR_NULL_POINTER = 7,          // the bundle or one of its records is null
  VESK_ERROR_MISALIGNED = 8,            // a record lies below the alignment it was built for
  VESK_ERROR_TOLERANCE = 9,             // a tolerance is NaN or negative
  VESK_ERROR_CACHE_NOT_FINITE = 10,  // a cache matrix (or stage) holds a NaN or an infinity, or a
                                     // stage's Kt is not its K transposed
  VESK_ERROR_REFERENCE_NOT_FINITE = 11,      // Xref holds a NaN or an infinity
  VESK_ERROR_INITIAL_STATE_NOT_FINITE = 12,  // x[:,0] holds a NaN or an infinity
  VESK_ERROR_WARM_START_NOT_FINITE = 13,     // a slack or dual left by earlier solves is not finite
  VESK_ERROR_BOUND_NAN = 14,                 // an enabled bound is NaN
  VESK_ERROR_BOUNDS_CROSSED = 15,            // an enabled lower bound lies above its upper bound
  // 16 is retired: an initial state outside its box used to be refused; knot
  // 0 is given, not chosen, so it is no fault. The number stays unused.
  VESK_ERROR_REFERENCE_WINDOW = 17,  // a reference window reaches past the reference table
  VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE = 18,     // the terminal weight holds a NaN or an infinity
  VESK_ERROR_TERMINAL_WEIGHT_NOT_SYMMETRIC = 19,  // the terminal weight is not symmetric
  VESK_ERROR_TERMINAL_WEIGHT_NOT_PSD = 20,     // the terminal weight is not positive semidefinite
  VESK_ERROR_STAGE_RECURSION = 21,             // the per-stage recursion left the scalar's range
  VESK_ERROR_INPUT_REFERENCE_NOT_FINITE = 22,  // Uref holds a NaN or an infinity
  VESK_ERROR_POLISH_FACTOR = 23,               // the QP's own recursion left double's range
  VESK_ERROR_STATE_BOUND_WEIGHT = 24,          // a state bound weight is negative, NaN or infinite
  VESK_ERROR_BOUND_SCALE = 25,                 // a box puts its penalty outside the scalar's range
  VESK_ERROR_REFERENCE_TOO_LARGE = 26,  // Xref or Uref reaches VESK_INFINITE_BOUND in magnitude
  VESK_ERROR_TARGET_NOT_FINITE = 27,    // a steady-state target entry is NaN or infinite
  VESK_ERROR_TARGET_WEIGHT = 28,        // a steady-state target weight is negative
  VESK_ERROR_STEADY_STATE_UNDETERMINED = 29,  // the target leaves the steady state free
  VESK_ERROR_NO_STEADY_STATE = 30,            // no steady state inside the boxes was found
  VESK_ERROR_AFFINE_TERM = 31,  // the affine term is not finite, or reaches VESK_INFINITE_BOUND
  VESK_ERROR_WEIGHT_NOT_SYMMETRIC = 32,  // a full state or input weight is not symmetric
  VESK_ERROR_JOINT_WEIGHT_NOT_PSD = 33,  // [Q S; S' R] is not positive semidefinite
};
constexpr std::int32_t VESK_ERROR_LAST = VESK_ERROR_JOINT_WEIGHT_NOT_PSD;  // the highest code

// Plain records: no constructors of their own, so static instances keep the
// zeros of static storage until someone fills them.

struct VeskSettings {
  VeskScalar primal_tolerance;  // both primal residuals must be strictly below it
  VeskScalar dual_tolerance;    // both dual residuals must be strictly below it
  std::int32_t max_iterations;  // vesk_solve: linear-cost repetitions; vesk_solve_mpc: cap
  std::int32_t check_interval;  // test when iteration is a multiple of it (below 1 counts as 1)
  std::int32_t state_bounds_enabled;  // non-zero: clip the state slack to its box
  std::int32_t input_bounds_enabled;  // non-zero: clip the input slack to its box
#if VESK_STAGE_CACHE
  // Zero in both means today's iteration, so a record that leaves them at the
  // zeros of static storage solves as before; vesk_default_settings sets the
  // measured defaults.
  // Non-zero: the setup computes the stages for ADMM in units scaled by the
  // bounds' half-ranges, and the termination test reads the residuals in
  // those units. The records stay in the caller's units.
  std::int32_t scaling;
  // n > 0: every n-th iteration the solve may move rho (and rewrite the
  // stages, see vesk_solve_mpc); 0 or less: rho stays as the cache has it.
  std::int32_t adaptive_rho_interval;
#endif
};

#if VESK_STAGE_CACHE
// Stage k (0..N-2) of the backward Riccati recursion for diag(Q) + rho*I and
// diag(R) + rho*I, from the cost-to-go at knot k+1.
struct VeskStage {
  Eigen::Matrix<VeskScalar, INPUT_DIM, STATE_DIM> K;        // gain: u[k] = -K x[k] - d[k]
  Eigen::Matrix<VeskScalar, INPUT_DIM, INPUT_DIM> Quu_inv;  // inverse input Hessian
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> AmBKt;    // (Adyn - Bdyn*K)^T
  // K^T, which whoever writes K writes too (the setup calls and
  // vesk_load_problem do): the sweep's K^T r is then whole-column
  // multiply-adds, as with the stationary build's one transposed gain.
  Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM> Kt;
};
#endif

// Infinite-horizon LQR solution for diag(Q) + rho*I and diag(R) + rho*I,
// computed once before solving (offline, or by vesk_compute_cache); the
// solver only reads it. With VESK_STAGE_CACHE the sweep reads the stages
// instead, and the stationary matrices stay as the recursion's limit.
struct VeskCache {
  VeskScalar rho;                                           // ADMM penalty
  Eigen::Matrix<VeskScalar, INPUT_DIM, STATE_DIM> Kinf;     // feedback gain
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> Pinf;     // cost-to-go matrix
  Eigen::Matrix<VeskScalar, INPUT_DIM, INPUT_DIM> Quu_inv;  // inverse input Hessian
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> AmBKt;    // (Adyn - Bdyn*Kinf)^T
#if VESK_STAGE_CACHE
  VeskStage stage[HORIZON - 1];  // the sweep's matrices, stage k for interval k
  // The QP's terminal weight QN; the recursion starts from QN + rho*I.
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> QN;
  // T in the terminal linear cost -T' xref[N-1]: QN, or Pinf when QN is the
  // stationary Pinf - rho*I (whose linear term has always been -Pinf' xref).
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> terminal_linear;
  // The units the stages were computed for: element i of a state is solved
  // as x_i / state_scale(i); 1 everywhere without scaling. ADMM in those
  // units with penalty rho is ADMM in the caller's units with penalty
  // rho / scale^2 per element, which the stages, the linear costs and the
  // polish use.
  StateVector state_scale;
  InputVector input_scale;
  StateVector state_penalty;  // rho / state_scale^2
  InputVector input_penalty;  // rho / input_scale^2
  // The rho the setup computed the stages for (vesk_compute_cache,
  // vesk_compute_stage_cache and vesk_update_stage_cache write it; the
  // adaptive penalty does not). After an infeasible step (and a spent one
  // whose multipliers diverge) the solve returns to it, so that a penalty
  // driven to its clamp does not carry over. Zero or not finite: the solve
  // leaves rho where it is.
  VeskScalar setup_rho;
  // Appended, so that the fields above keep their offsets.
  // Per knot, how many times narrower than the element's widest box the
  // knot's own box is: >= 1, and 1 where it has no finite box (or none is
  // narrower, or scaling is off); knot 0's state column stays 1. State
  // element i is solved at knot k in units of state_scale(i) /
  // state_narrowing(i, k), with the penalty state_penalty(i) *
  // state_narrowing(i, k)^2 there: a knot boxed tighter than the rest (a
  // terminal box, say) is judged and penalised in units of its own box. An
  // input keeps the element's penalty at every interval; only its primal
  // residual is read in the interval's own units (per-interval input
  // penalties kept the adaptive rho from settling where most intervals are
  // boxed tighter than the first).
  StateTrajectory state_narrowing;
  InputTrajectory input_narrowing;
#endif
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

  // Termination test (with VESK_STAGE_CACHE each difference over its
  // element's scale in the cache: 1 without scaling)
  VeskScalar state_primal_residual;  // max |x - state_slack_new|
  VeskScalar input_primal_residual;  // max |u - input_slack_new|
  VeskScalar state_dual_residual;    // rho * max |state_slack - state_slack_new|
  VeskScalar input_dual_residual;    // rho * max |input_slack - input_slack_new|
  std::int32_t status;               // STATUS_IN_PROGRESS or STATUS_CONVERGED; 0 before any solve
  std::int32_t iteration;            // iteration counter of the latest solve call
  std::int32_t polished;             // 1 when the latest solve ended at an accepted vesk_polish

  // The polish's work in the latest vesk_solve_mpc_polished (zero after
  // any other solve); vesk_polish alone never writes them.
  std::int32_t polish_tries;     // tries of the polish, one per stable set
  std::int32_t polish_solves;    // equality-constrained solves in those tries
  std::int32_t polish_refusals;  // tries that ended without a KKT point

  // Model, bounds and reference
  StateVector Q;  // diagonal of the state weight
  InputVector R;  // diagonal of the input weight; no phase reads it
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> Adyn;  // next state = Adyn*x + Bdyn*u
  Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM> Bdyn;
  InputTrajectory input_min;  // element-wise input box
  InputTrajectory input_max;
  StateTrajectory state_min;  // element-wise state box
  StateTrajectory state_max;
  StateTrajectory Xref;  // reference state at each knot of the window
  InputTrajectory Uref;  // reference input on each interval of the window

  // Appended, so that the fields above keep their offsets.
  // Per state element, the same at knots 1..N-1: 0 keeps the box hard; w > 0
  // makes it soft, the QP paying w * dist(x[j], [state_min, state_max]) for
  // leaving it (in the cost's units per unit of the state). Read only while
  // the state bounds are on.
  StateVector state_bound_weight;

  // Appended. The polish's hot try, the one before the first iteration (see
  // vesk_solve_mpc_polished), in the latest polished solve: tried and
  // refused 0 or 1, and its solves; also counted in polish_tries,
  // polish_solves and polish_refusals above.
  std::int32_t polish_hot_tries;
  std::int32_t polish_hot_solves;
  std::int32_t polish_hot_refusals;
  // Kept across solves, for the back-off: hot tries refused in a row, and
  // polished solves still to start without one.
  std::int32_t polish_hot_streak;
  std::int32_t polish_hot_wait;

  // Appended. The affine term of the dynamics on each interval:
  //   x[k+1] = Adyn x[k] + Bdyn u[k] + affine_term[:,k]
  // (gravity, a linearisation's offset, a forecast of a known load). Zero
  // is today's linear model, to the bit.
  StateIntervals affine_term;
  // Written by every solve from affine_term and the stages (and again when
  // the adaptive rho rewrites them): the linear costs that carry the term
  // into the sweep, and whether it is non-zero. See vesk_refresh_affine.
  StateTrajectory affine_state_cost;
  InputTrajectory affine_input_cost;
  std::int32_t affine_active;

  // Appended. Full weights: with full_weights non-zero the stage cost is
  //   1/2 [x - xref; u - uref]' [state_weight cross_weight; cross_weight' input_weight] [x - xref;
  //   u - uref]
  // (state_weight symmetric PSD, input_weight symmetric PD, the joint
  // weight PSD) and Q, R are not read; 0, as static storage leaves it: the
  // diagonals Q and R and no cross term, with today's arithmetic.
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> state_weight;
  Eigen::Matrix<VeskScalar, INPUT_DIM, INPUT_DIM> input_weight;
  Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM> cross_weight;  // S, between x[k] and u[k]
  std::int32_t full_weights;
  // With full weights, written by every solve (vesk_refresh_affine) from
  // the references: -(Q xref + S uref) and -(S' xref + R uref), the linear
  // costs that stay while the solve iterates (knot N-1's is not read).
  StateTrajectory weight_state_cost;
  InputTrajectory weight_input_cost;
};

// The QP's own factorisation for the polish: the backward Riccati
// recursion with the QP's weights (no rho) from its terminal weight QT, no
// bound held, in double in every build. Stage k's gain, inverse input
// Hessian and closed-loop matrix, as in VeskStage. It also keeps the QP it
// was computed for (model, weights, QT and T as in vesk_polish), so that the
// polish can refuse a factorisation of another QP.
struct VeskPolishStage {
  Eigen::Matrix<double, INPUT_DIM, STATE_DIM> K;        // gain of the QP's recursion
  Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> Quu_inv;  // (diag(R) + B' P_{k+1} B)^-1
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> AmBKt;    // (Adyn - Bdyn*K)^T
};

struct VeskPolishFactor {
  // The QP it belongs to.
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> Adyn;
  Eigen::Matrix<double, STATE_DIM, INPUT_DIM> Bdyn;
  Eigen::Matrix<double, STATE_DIM, 1> Q;
  Eigen::Matrix<double, INPUT_DIM, 1> R;
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> QT;  // terminal weight
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> T;   // terminal linear cost -T' xref[N-1]

  VeskPolishStage stage[HORIZON - 1];  // stage k for interval k
  std::int32_t ready;                  // 1 once vesk_compute_polish_factor filled it
  // Appended: the largest condition number (infinity norm) of the stages'
  // input Hessians, which the sweeps' rounding grows with (a stiff terminal
  // weight makes it large); the polish's stationarity test follows it.
  double condition;
  // Appended: the full weights it was computed for (zero, and full_weights
  // 0, for diagonal ones).
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> state_weight;
  Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> input_weight;
  Eigen::Matrix<double, STATE_DIM, INPUT_DIM> cross_weight;
  std::int32_t full_weights;
};

// What vesk_steady_state aims at: outputs y = C x (up to STATE_DIM of
// them; rows of C past the outputs stay zero, as do their weights) and the
// inputs, each weighted, and the affine term c of x = A x + B u + c.
struct VeskSteadyTarget {
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> C;  // output map; the identity for a state target
  StateVector y;                                      // output target
  StateVector output_weight;                          // weight of each output's miss, >= 0
  InputVector u;                                      // input target
  InputVector input_weight;  // weight of each input's miss, >= 0 (0: the input is free)
  StateVector affine;        // c; zero for today's model
};

// A bundle of borrowed pointers; it owns nothing.
struct VeskSolver {
  VeskSettings* settings;
  VeskCache* cache;
  VeskWorkspace* work;
};

// The records' sizes and alignments as the library was compiled. Eigen aligns
// fixed-size matrices as the CPU flags allow (32 bytes with AVX), so the
// layout follows them: code that shares records with the library must be
// compiled with the same flags, and vesk_layout_matches() tells whether it
// was.
//
// Every record must lie at a multiple of its alignment. Static, automatic and
// C++ `new` storage of the records' own types is; plain malloc is only
// guaranteed 16 bytes. A C caller allocates with
//   aligned_alloc(layout.workspace_alignment, layout.workspace_size)
// (each size is a multiple of its alignment), and likewise for the cache and
// the polish's factorisation.
// vesk_solve_mpc and vesk_check_problem refuse misaligned records; the phases
// and vesk_solve do not look, and may crash on them.
struct VeskLayout {
  std::uint32_t settings_size;
  std::uint32_t cache_size;
  std::uint32_t workspace_size;
  std::uint32_t workspace_alignment;
  std::uint32_t cache_alignment;
  std::uint32_t settings_alignment;
  std::uint32_t polish_factor_size;
  std::uint32_t polish_factor_alignment;
};

// Every function reads settings and cache, works in place on the workspace,
// and never allocates.
extern "C" {

// Setup, once per model and rho: reads Adyn, Bdyn, Q and R from the workspace
// and writes rho, Kinf, Pinf, Quu_inv and AmBKt into the cache, the
// infinite-horizon LQR solution for diag(Q) + rho*I and diag(R) + rho*I.
// The weights must be those of a convex QP, Q >= 0 and R > 0, although rho
// alone would make the LQR problem well posed for smaller ones.
// Returns VESK_OK, or a VeskError with the cache left untouched. Computes in
// double in every build (a float Riccati iteration loses too much) and
// rounds each result to VeskScalar once, at the end. Bounded work, no heap,
// no exceptions, some kilobytes of stack (about 13 * STATE_DIM^2 doubles:
// 15 KB at 12 states on the Cortex-M7). With VESK_STAGE_CACHE it also fills
// the stages for the stationary terminal weight, as
// vesk_compute_stage_cache(solver, NULL) does.
int vesk_compute_cache(VeskSolver* solver, double rho);

// Setup: the infinite-horizon LQR cost-to-go of Adyn, Bdyn, diag(Q) and
// diag(R), without rho (the textbook terminal weight), into QN[0..n*n-1]
// (symmetric, so either storage order). Returns VESK_OK, or the codes of
// vesk_compute_cache for rho zero (R must be positive, Q not negative),
// with QN untouched. No heap; the stack of vesk_compute_cache.
int vesk_lqr_terminal_weight(const VeskSolver* solver, double* QN);

#if VESK_STAGE_CACHE
// Setup, once per model, rho and terminal weight: reads Adyn, Bdyn, Q, R and
// cache rho, and writes the stages, QN and terminal_linear. The stages come
// from the backward Riccati recursion for diag(Q) + rho I and diag(R) + rho I
// that starts from QN + rho I at knot N-1. QN (n*n numbers, symmetric) must
// be finite, symmetric to 1e-12 of its largest entry (it is then made
// exactly so) and positive semidefinite. QN NULL: the stationary terminal
// weight Pinf - rho I with the linear term -Pinf' xref, today's QP, from the
// cache's Pinf. Returns VESK_OK or a VeskError with the cache untouched.
// Bounded work (N-1 stages, run twice: checked, then stored), no heap,
// about as much stack as vesk_compute_cache.
//
// Scaling: with settings non-null and settings->scaling non-zero, the
// stages are those of ADMM in scaled units, x_i / sx_i and u_i / su_i, with
// sx_i (su_i) half the widest finite box state (input) element i has over
// the knots the solve chooses (1..N-1 for states, all for inputs), and 1
// where no knot has one or that box's switch is off; a state knot boxed
// narrower than its element's widest is solved in units of its own box
// (the cache's state_narrowing). In the caller's units that is a penalty
// rho / s^2 per element (per state knot) in place of rho: the cache keeps
// the scale, the narrowing and the penalties, the QP is unchanged. Settings
// null or scaling zero: every scale 1, today's stages. vesk_compute_cache
// scales the same way. The scale is taken from the bounds as they are then:
// new bounds keep the old scale until vesk_update_stage_cache. A bound at or
// beyond VESK_INFINITE_BOUND on its open side counts as absent.
// VESK_ERROR_BOUND_SCALE when a box makes a penalty leave the scalar's
// range (too narrow, or too wide for a float).
int vesk_compute_stage_cache(VeskSolver* solver, const double* QN);

// Setup: the scale from the settings and bounds as above, and the stages
// for cache rho, QN and terminal_linear as the cache holds them (the QP
// stays the one the cache was computed for). Call it after loading tables
// computed without scaling, or after changing bounds with scaling on.
// Returns VESK_OK or a VeskError with the cache untouched; the stack of
// vesk_compute_stage_cache.
int vesk_update_stage_cache(VeskSolver* solver);
#endif

// A short sentence for any code, known or not; never null.
const char* vesk_error_message(int code);

// A short sentence for anything vesk_solve_mpc or vesk_solve_mpc_polished
// returns: 0, 1, 2, or a refusal's negative code (vesk_error_message's
// sentence); never null.
const char* vesk_solve_message(int result);

// The affine term's share of the linear costs, from affine_term and the
// stages as they are: affine_state_cost, affine_input_cost and
// affine_active (0 when the term is zero, which leaves every phase as it
// was); with full weights also the references' costs weight_state_cost and
// weight_input_cost. Every solve calls it first, and again after the
// adaptive rho rewrites the stages; a caller that runs the phases by hand
// calls it after changing the term or the cache (with full weights also
// the weights or the references). Bounded work, no heap.
void vesk_refresh_affine(VeskSolver* solver);

// backward_pass_grad, then forward_pass.
void update_primal(VeskSolver* solver);

// Backward sweep k = N-2..0: writes d and p[:,0..N-2] from q[:,0..N-2], r and
// p[:,N-1], with stage k's matrices (the stationary ones at every stage
// unless VESK_STAGE_CACHE).
void backward_pass_grad(VeskSolver* solver);

// Forward rollout i = 0..N-2: writes u and x[:,1..N-1] from x[:,0] and d
// (and the affine term when it is active).
void forward_pass(VeskSolver* solver);

// Writes input_slack_new = u + input_dual and state_slack_new = x + state_dual,
// each clipped to its box when its switch is non-zero; knot 0's state is the
// given one, so state_slack_new[:,0] is never clipped. A state element with
// state_bound_weight w > 0 is not clipped but moved toward its box by at most
// w / rho' (rho' = rho, or the cache's state_penalty with VESK_STAGE_CACHE):
// the slack step of the soft box's exact penalty.
void update_slack(VeskSolver* solver);

// Adds u - input_slack_new to input_dual and x - state_slack_new to state_dual.
void update_dual(VeskSolver* solver);

// Linear costs for the next primal update: writes r, q and p[:,N-1] from Xref,
// Uref, Q, R, Pinf (terminal_linear with VESK_STAGE_CACHE), rho and the new
// slacks and duals, and the affine term's costs when it is active.
void update_linear_cost(VeskSolver* solver);

// Profiling harness: runs update_primal, update_slack and update_dual 1000
// times each and update_linear_cost max_iterations times, timing each group,
// writes one empty line to standard output, then makes one termination test.
// Writes the four elapsed times in seconds. Returns 0 (status 1, iteration 1)
// when the test ran and passed, else 1 (status 11, iteration 2) after copying
// the new slacks into state_slack and input_slack. The test never passes
// unless rho is positive and finite. Host only.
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
// max_iterations (0 or less runs nothing) is spent; 2 with status 2 on a
// proof that the QP is infeasible (below). Sets polished and the
// polish counters to 0. No output, no clock.
//
// Before iterating it makes the constant-time checks of vesk_check_problem:
// pointers, alignment, rho (with VESK_STAGE_CACHE also each element's and
// each state knot's penalty: -25 for a knot's), tolerances. If one fails it
// runs nothing and returns the negative of the VeskError code (-7, -8, -2,
// -25 or -9), with status
// 11 and iteration 0 when the workspace pointer itself is usable. A caller
// that reads any non-zero return as "no solution" stays right.
//
// A NaN that reaches the iterate stays in the duals: later warm-started
// solves never converge until the caller zeroes input_dual and state_dual.
//
// Infeasible steps. Soft state elements (state_bound_weight > 0) can always
// be met, so only hard ones can make the QP infeasible. Every 20 iterations
// whose test fails, and at the last one the budget allows, the solve looks
// for a proof in the growth of the state multipliers since the last look: a
// Farkas certificate (dynamics and hard boxes), checked in double with a
// margin of 1e-9 of its terms' size, so that no feasible QP is ever proved
// infeasible; when that growth does not certify, a certificate fitted to the
// input multipliers' growth as well goes through the same check. On a proof
// it returns 2 (VESK_INFEASIBLE) with status
// STATUS_INFEASIBLE and iteration the iterations run, zeroes input_dual,
// state_dual and the state slacks (the duals grow without bound on such a
// QP, and with the violated plan they would spoil the next step's warm
// start) and, with VESK_STAGE_CACHE, moves rho back to the cache's
// setup_rho (rewriting the stages as an adaptive move does) when it has
// drifted. The input slacks stay: the command vesk_first_input gives is
// then the last iterate's input slack at knot 0, inside the input box, a
// plan that pushes the states toward their boxes but no optimum of
// anything. Give the state bounds a weight for a command that is the
// optimum of a QP of its own on such steps. A budget that runs out (1)
// while the multipliers have grown in a straight line for the last 100
// iterations or more leaves the same cleared warm start; a short budget's
// spent step keeps its warm start.
//
// With VESK_STAGE_CACHE the residuals are in the stages' units, each
// element over the cache's scale at its knot (x n / state_scale, n the
// knot's narrowing: a knot boxed tighter than the element's widest box is
// judged against its own; an input's dual residual over the scale alone,
// the units of its penalty), and with
// adaptive_rho_interval n > 0, after every n-th iteration's test fails, rho
// moves toward the balance of the relative residuals in those units (knot
// 0's state left out): rho' = rho sqrt((max|x - z| / max(|x|, |z|)) /
// (max|z - z_prev| / max|y|)), clamped to [1e-6, 1e6]. A move of more than
// 1.5x rewrites cache rho, the penalties and the stages (never QN,
// terminal_linear or the scale: the QP stays) and multiplies the duals by
// rho / rho'. So the solve writes the cache: while adaptation is on, a cache
// belongs to one solver, and each solve starts from the rho the last one
// left. The rewrite runs the recursion of vesk_compute_stage_cache, on this
// call's stack; a recursion that fails for rho' leaves everything as it was.
int vesk_solve_mpc(VeskSolver* solver);

// Checks everything vesk_solve_mpc reads, once after loading a problem or
// changing it: the constant-time checks above, then every model and weight
// entry (finite, Q >= 0, R > 0: the QP the solve converges to and the
// polish solves is convex only then), every cache, reference,
// initial-state, warm-start and enabled bound entry. A reference entry at
// or beyond VESK_INFINITE_BOUND in magnitude is refused
// (VESK_ERROR_REFERENCE_TOO_LARGE): to the solver it is an infinity, a pull
// its iterates cannot balance in any budget (an input reference of 1e30 ran
// the budget out, the adaptive rho at its clamp); below it a reference far
// beyond the boxes is solved, slowly, with the command at its bound. So is
// an affine term entry that size, or one not finite (VESK_ERROR_AFFINE_TERM).
// Returns VESK_OK or the first fault found as a VeskError code. Crossed
// bounds are reported although the projection has a rule for them (the upper
// bound wins): they are almost always a mistake. An initial state outside
// knot 0's box is no fault: knot 0 is given, and its bounds are not read.
int vesk_check_problem(const VeskSolver* solver);

// The receding-horizon warm start, between two control steps: moves the
// state and input slacks, new slacks and duals one knot toward the start
// (column k takes column k+1) and repeats the last column. The next solve
// then starts from the previous plan advanced by one step instead of from
// the plan for the step just applied.
void vesk_shift_warm_start(VeskWorkspace* work);

// The command to apply after vesk_solve_mpc: input_slack_new[:,0], clipped
// to knot 0's input box when the input bounds are on, written to
// out[0..INPUT_DIM-1]; reads settings and work. It lies inside those bounds
// (as vesk_check_problem accepts them) whatever the solve returned. After a
// solve that ran an iteration it is the slack to the bit, which the
// iteration clipped already; after a converged one it lies within the
// primal tolerance of u[:,0]. A solve that ran none (max_iterations 0 or
// less, or a refusal: a negative return) changes no slack, so the command
// is then the slack the caller or an earlier solve left, clipped: inside
// the bounds, but no plan for the current state.
void vesk_first_input(const VeskSolver* solver, VeskScalar* out);

// Setup for the exact finish, once per model, rho and terminal weight: the
// QP's own Riccati factorisation with no bound held (the recursion of the
// per-stage cache with shift zero, from QT: see vesk_polish) into factor,
// with the QP it belongs to: Adyn, Bdyn, Q, R from the workspace and QT, T
// from the cache. Reads cache rho only in the stationary build, where QT =
// Pinf - rho I (the per-stage build's QN does not depend on rho, so an
// adaptive rho leaves its factorisation valid). Returns VESK_OK, or
// VESK_ERROR_NULL_POINTER, _MISALIGNED, _MODEL_NOT_FINITE, _INPUT_WEIGHT,
// _STATE_WEIGHT, _RHO, _CACHE_NOT_FINITE, _TERMINAL_WEIGHT_NOT_SYMMETRIC (QT
// off its transpose by more than 1e-12 of its largest entry: a cache changed
// since its setup) or _POLISH_FACTOR (also when a stage's condition cannot
// be computed) with factor untouched. Computes in
// double; no heap; about as much stack as vesk_compute_cache. After the
// model, the weights, rho (stationary build) or the terminal weight change,
// compute it again: vesk_polish refuses a factorisation of another QP (it
// compares the six matrices, exactly).
int vesk_compute_polish_factor(const VeskSolver* solver, VeskPolishFactor* factor);

// The exact finish: solves, exactly, the QP that vesk_solve_mpc converges
// to (stage costs 1/2 x'diag(Q)x - (Q.*xref)'x and 1/2 u'diag(R)u -
// (R.*uref)'u, terminal 1/2 x'QT x - (T' xref)'x, the dynamics with the
// affine term, x[:,0] fixed, the enabled boxes, each soft state element's w * dist(x, box) in
// place of its box; QT = Pinf - rho I and T = Pinf, or with
// VESK_STAGE_CACHE QT = QN and T = terminal_linear) by a try of at most
// POLISH_MAX_SOLVES equality-constrained solves on active sets. A soft
// element is free, held at a bound (multiplier in [0, w] pushing), or beyond
// it (multiplier exactly +-w, a linear term; first set: its new slack lies
// outside the box):
// - the first set holds a bound where rho*dual + 10 rho (value - bound)
//   pushes against it, from the workspace's x, u and duals (with
//   VESK_STAGE_CACHE the element's penalty for rho);
// - after a solve that is no KKT point, every free variable beyond its box
//   is held and every held bound whose multiplier pulls is freed, all at
//   once; after a set seen before, a failed solve, or two steps that do not
//   reduce the violation, one bound changes at a time, from the best set
//   seen;
// - a held state implied by the other held bounds (a zero pivot of the held
//   bounds' system) is left out and judged as free.
// Each solve costs one sweep per bound newly held and one more, on factor
// (which must belong to this QP, see vesk_compute_polish_factor).
// Accepts a result only at a KKT point, judged on the values it writes:
// x is the rollout of u from x[:,0] (the affine term's included); every
// free variable lies inside its box within 1e-9 absolute (1e-5 in a float build); every held state
// lies that close to its bound (relative beyond 1); every free input is stationary, R u - R.*uref +
// B' lambda = 0 to 1e-10 of the terms summed (a state's terms counted as the rollout's that made
// it), or to 64 units of double's rounding times factor->condition where that is more; every held
// bound's multiplier has the sign that means the bound pushes (and at most w for a soft one); every
// element beyond its soft bound lies on that side of it, within the margin; no enabled box is
// crossed (a crossed box has no feasible point) or has a NaN side; nothing is NaN. Then it writes x
// and u, the slacks and new slacks (the solution clipped into the box, a held element's its bound),
// the duals (multiplier / rho, with VESK_STAGE_CACHE over the element's
// penalty, zero off the active set: the iteration's fixed point), the
// primal residuals (within the margin; in scaled units with
// VESK_STAGE_CACHE), zero dual residuals, status 1 and polished 1, and
// returns 0. Otherwise (also with more than POLISH_MAX_HELD bounds to
// hold, a null, misaligned or stale factor) it returns 1 and changes
// nothing, to the byte. Computes in double; no heap; about 21 KB of stack at
// 12/4/10.
int vesk_polish(VeskSolver* solver, const VeskPolishFactor* factor);

// vesk_solve_mpc's iteration (the adaptive penalty included) with the exact
// finish. First, before any iteration, a hot try of vesk_polish on the set
// the new slacks and duals hold (after vesk_shift_warm_start, the last
// step's set moved one knot): accepted, the solve returns with iteration 0;
// refused, it changes nothing and the iteration runs as below. It is counted
// in polish_hot_tries, polish_hot_solves and polish_hot_refusals (and in the
// totals); after r refused hot tries in a row the next 2^r - 1 polished
// solves (at most 15) start without one, and an accepted one ends that
// (zeroing polish_hot_streak and polish_hot_wait, as vesk_load_problem does,
// forgets the back-off). A budget of 0 or less runs no hot try either.
// Then, after each iteration's slack update it compares the set of bounds
// the new slacks sit on with the last one, and once the set has stayed the
// same for POLISH_AFTER_STABLE iterations it tries vesk_polish, once per
// set, counting the tries, their solves and the refused tries in the
// workspace. A refused try leaves the iterate as it was, so the iteration
// goes on as vesk_solve_mpc's would. When the residual test passes on a set
// not tried yet, that set is tried before the solve returns.
// Returns 0 when a polish is accepted (polished 1) or the residual test
// passes (polished 0: the set it ends on was tried and refused), 1 when max_iterations is spent, 2
// on a proof of infeasibility (as in vesk_solve_mpc), and the negative codes of vesk_solve_mpc.
int vesk_solve_mpc_polished(VeskSolver* solver, const VeskPolishFactor* factor);

// The settings to start from: the exact answer with vesk_solve_mpc_polished.
// Tolerances VESK_DEFAULT_TOLERANCE, VESK_DEFAULT_MAX_ITERATIONS iterations,
// check interval 1, both bounds on; with the per-stage cache also scaling on
// and rho adapted every 25 iterations (applied by vesk_setup).
void vesk_default_settings(VeskSettings* settings);

// The profiler's settings: vesk_default_settings with tolerances 1e-3 and
// 100 iterations, the bounded time per step of a fixed-rate loop.
void vesk_profile_settings(VeskSettings* settings);

// Setup after loading a problem or changing its data or the settings, before
// the first solve: checks everything the solve reads (vesk_check_problem),
// then, with VESK_STAGE_CACHE, computes the scale and the stages for the
// settings and the bounds as they are now (vesk_update_stage_cache: without
// it a solve runs on the scale of the last setup) and checks again, then,
// with factor non-null, the polish's factorisation of this QP
// (vesk_compute_polish_factor). Returns VESK_OK, or the first refusal's
// VeskError code: a fault in the data leaves every record as it was; a
// refused stage or factor update leaves that record as it was. The
// stationary cache is taken as it stands: after changing the model or the
// weights, compute it again first (vesk_compute_cache). The stack of
// vesk_compute_stage_cache; no heap.
//   load (vesk_load_problem), settings (vesk_default_settings), vesk_setup;
//   then per step: x[:,0] and the window, vesk_solve_mpc_polished,
//   vesk_first_input, vesk_shift_warm_start.
int vesk_setup(VeskSolver* solver, VeskPolishFactor* factor);

// The layout the library was compiled with.
VeskLayout vesk_library_layout(void);

// The steady state to track, once per set point at setup time: the exact
// solution of the small QP
//   min 1/2 sum_i w_i (C x - y)_i^2 + 1/2 sum_j v_j (u - u_t)_j^2
//   s.t. x = A x + B u + c, x and u inside the boxes,
// with A, B from the workspace, w, v, y, u_t, C and c from target, and the
// boxes the tightest the workspace holds (states over knots 1..N-1, inputs
// over every interval; a switched-off box is absent, a soft state box is
// taken as hard). With as many weighted outputs as inputs and a target the
// boxes allow, the outputs are met exactly: the offset-free target. Writes
// x_ss (STATE_DIM numbers) and u_ss (INPUT_DIM) and returns VESK_OK; or
// returns VESK_ERROR_NULL_POINTER, _MODEL_NOT_FINITE, _BOUND_NAN,
// _BOUNDS_CROSSED, _TARGET_NOT_FINITE, _TARGET_WEIGHT,
// _STEADY_STATE_UNDETERMINED (the weights leave a direction of x = A x + B
// u + c free: a state that no input reaches and no weight fixes, such as a
// measured disturbance written as a state, belongs in the affine term c)
// or _NO_STEADY_STATE, writing nothing. An active-set method on the dense
// (2n + m)-square KKT system, in double; no heap, about 19 KB of stack at
// 12/4.
int vesk_steady_state(const VeskSolver* solver, const VeskSteadyTarget* target, VeskScalar* x_ss,
                      VeskScalar* u_ss);

}  // extern "C"

// True when this translation unit sees the records as the library does.
inline bool vesk_layout_matches() {
  const VeskLayout library = vesk_library_layout();
  return library.settings_size == sizeof(VeskSettings) && library.cache_size == sizeof(VeskCache) &&
         library.workspace_size == sizeof(VeskWorkspace) &&
         library.workspace_alignment == alignof(VeskWorkspace) &&
         library.cache_alignment == alignof(VeskCache) &&
         library.settings_alignment == alignof(VeskSettings) &&
         library.polish_factor_size == sizeof(VeskPolishFactor) &&
         library.polish_factor_alignment == alignof(VeskPolishFactor);
}

#endif  // VESK_H
