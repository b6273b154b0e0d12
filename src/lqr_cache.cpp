// The infinite-horizon LQR cache, computed from the model: setup code, run
// once, that validates its input and says why it refuses.
//
// With M = diag(Q) + rho I and N = diag(R) + rho I, P solves the discrete
// algebraic Riccati equation
//   P = M + A^T P A - A^T P B (N + B^T P B)^-1 B^T P A.
// Full weights M = Q + rho I, N = R + rho I with a cross term S are brought
// to this form first: A - B N^-1 S^T for A and M - S N^-1 S^T for M.
// It is found by the structure-preserving doubling algorithm, which converges
// quadratically wherever the closed loop is stable: iteration k stands for
// 2^k steps of the plain Riccati recursion, so a fixed, small number of
// iterations is enough. Its iterates are
//   W     = I + G H
//   A'    = A W^-1 A
//   G'    = G + A W^-1 G A^T
//   H'    = H + A^T H W^-1 A
// from A = Adyn, G = B N^-1 B^T and H = M; H tends to P and A to zero.
//
// Every product is lazy and every solve is a plain elimination on
// fixed-size matrices, so nothing here can reach Eigen's heap-capable
// kernels, on the host or on a microcontroller.

#include <cmath>
#include <limits>

#include "admm_internal.h"
#include "linear_solve.h"
#include "riccati.h"

namespace {

using riccati::InputByState;
using riccati::InputColumn;
using riccati::InputMatrix;
using riccati::StateByInput;
using riccati::StateColumn;
using riccati::StateMatrix;
using riccati::symmetrise;

// Doubling converges in about log2 of the plain recursion's step count: 64
// iterations stand for 2^64 steps, far beyond any closed loop that double
// precision can tell from an unstable one.
constexpr int MAX_DOUBLING_ITERATIONS = 64;
// Relative change of H below which one more iteration cannot move it.
constexpr double DOUBLING_TOLERANCE = 1e-15;
// A stable closed-loop matrix F has ||F^(2^k)|| < 1 for some k; 2^40 steps
// cover a spectral radius within about 1e-11 of one.
constexpr int MAX_SQUARINGS = 40;
constexpr double DIVERGED = 1e150;

// True when every entry survives rounding to the scalar: a float build
// cannot hold a cost-to-go beyond about 3.4e38.
template <typename Matrix>
bool fits_scalar(const Eigen::MatrixBase<Matrix>& m) {
  return m.cwiseAbs().maxCoeff() <= static_cast<double>(std::numeric_limits<VeskScalar>::max());
}

template <typename Matrix>
double max_abs(const Eigen::MatrixBase<Matrix>& m) {
  return m.cwiseAbs().maxCoeff();
}

// Largest absolute row sum: a norm that bounds the spectral radius.
double row_sum_norm(const StateMatrix& F) { return F.cwiseAbs().rowwise().sum().maxCoeff(); }

// True when F is certainly stable: some power F^(2^k) has norm below one, so
// every eigenvalue lies strictly inside the unit circle.
bool certainly_stable(const StateMatrix& F) {
  StateMatrix power = F, square;
  for (int k = 0; k <= MAX_SQUARINGS; ++k) {
    const double norm = row_sum_norm(power);
    if (norm < 1.0) return true;
    if (!(norm < DIVERGED)) return false;
    square.noalias() = power.lazyProduct(power);
    power = square;
  }
  return false;
}

// The doubling iteration from A, G = B N^-1 B^T and H = M; true with P when
// H settles. Seven n x n buffers, each reused, keep the stack small enough
// for a microcontroller.
bool doubling(StateMatrix A, StateMatrix G, StateMatrix H, StateMatrix& P) {
  StateMatrix W, T;
  Eigen::Matrix<double, STATE_DIM, 2 * STATE_DIM> V;  // [W^-1 A, W^-1 G]
  for (int k = 0; k < MAX_DOUBLING_ITERATIONS; ++k) {
    W.noalias() = G.lazyProduct(H);
    W += StateMatrix::Identity();
    V << A, G;
    if (!solve_in_place(W, V)) return false;
    // H += A^T H W^-1 A; the increment says how far H still moves.
    T.noalias() = H.lazyProduct(V.leftCols<STATE_DIM>());
    W.noalias() = A.transpose().lazyProduct(T);
    const double change = max_abs(W);
    H += W;
    symmetrise(H);
    // G += A W^-1 G A^T
    T.noalias() = V.rightCols<STATE_DIM>().lazyProduct(A.transpose());
    W.noalias() = A.lazyProduct(T);
    G += W;
    symmetrise(G);
    // A = A W^-1 A
    T.noalias() = A.lazyProduct(V.leftCols<STATE_DIM>());
    A = T;
    const double scale = max_abs(H);
    if (!(scale < DIVERGED) || !A.allFinite() || !G.allFinite()) return false;
    if (change <= DOUBLING_TOLERANCE * scale) {
      P = H;
      return true;
    }
  }
  return false;
}

// The weights of the subproblem with full matrices, shift included: M (state),
// N (input) and the cross term S.
struct FullWeights {
  StateMatrix M;
  InputMatrix N;
  StateByInput S;
};

FullWeights full_weights_of(const riccati::Model& m, double shift) {
  FullWeights w{m.Qf, m.Rf, m.S};
  w.M.diagonal().array() += shift;
  w.N.diagonal().array() += shift;
  return w;
}

// Out of line, so that its locals take stack only with full weights.
__attribute__((noinline)) bool solve_riccati_full(const StateMatrix& Adyn, const StateByInput& Bdyn,
                                                  const FullWeights* full, StateMatrix& P);

bool solve_riccati(const StateMatrix& Adyn, const StateByInput& Bdyn,
                   const StateColumn& state_weight, const InputColumn& input_weight,
                   const FullWeights* full, StateMatrix& P) {
  if (full == nullptr) {
    StateMatrix G;
    G.noalias() = (Bdyn * input_weight.cwiseInverse().asDiagonal()).lazyProduct(Bdyn.transpose());
    symmetrise(G);
    return doubling(Adyn, G, state_weight.asDiagonal(), P);
  }
  return solve_riccati_full(Adyn, Bdyn, full, P);
}

bool solve_riccati_full(const StateMatrix& Adyn, const StateByInput& Bdyn, const FullWeights* full,
                        StateMatrix& P) {
  // The cross term goes into the model: with u = v - N^-1 S' x the cost has
  // no cross term, the state weight M - S N^-1 S' (positive semidefinite
  // with the joint weight) and the model A - B N^-1 S'.
  InputMatrix N = full->N, N_inv = InputMatrix::Identity();
  if (!solve_in_place(N, N_inv)) return false;
  symmetrise(N_inv);
  StateByInput BN_inv, SN_inv;
  BN_inv.noalias() = Bdyn.lazyProduct(N_inv);
  SN_inv.noalias() = full->S.lazyProduct(N_inv);
  StateMatrix A = Adyn, G, H = full->M;
  A.noalias() -= BN_inv.lazyProduct(full->S.transpose());
  G.noalias() = BN_inv.lazyProduct(Bdyn.transpose());
  symmetrise(G);
  H.noalias() -= SN_inv.lazyProduct(full->S.transpose());
  symmetrise(H);
  return doubling(A, G, H, P);
}

// The infinite-horizon solution for the weights diag(M) and diag(N), and
// the cache's relations evaluated as they are defined, from the symmetric P:
// Quu_inv = (N + B^T P B)^-1, Kinf = Quu_inv B^T P A, closed loop A - B Kinf.
// VESK_OK or the code of the first failure.
struct Solution {
  StateMatrix P;
  InputMatrix Quu_inv;
  InputByState Kinf;
  StateMatrix closed_loop;
};

// The weights of a convex QP, Q >= 0 and R > 0: rho makes the LQR problem
// well posed for weights down to -rho, but the QP that the solve converges
// to keeps Q and R as they are. Then the shifted weights, which finite
// weights and a finite shift can still overflow.
// The diagonals the shifts are added to.
StateColumn state_diagonal(const VeskWorkspace& work) {
  return work.full_weights != 0 ? work.state_weight.diagonal().cast<double>().eval()
                                : work.Q.cast<double>().eval();
}

InputColumn input_diagonal(const VeskWorkspace& work) {
  return work.full_weights != 0 ? work.input_weight.diagonal().cast<double>().eval()
                                : work.R.cast<double>().eval();
}

int shifted_weight_fault(const VeskWorkspace& work, double shift) {
  const int weights = weight_fault(work);
  if (weights != VESK_OK) return weights;
  if (!(input_diagonal(work).array() + shift).allFinite()) return VESK_ERROR_INPUT_WEIGHT;
  if (!(state_diagonal(work).array() + shift).allFinite()) return VESK_ERROR_STATE_WEIGHT;
  return VESK_OK;
}

// full non-null: its weights, and the columns are not read.
int lqr_solution(const StateMatrix& Adyn, const StateByInput& Bdyn, const StateColumn& state_weight,
                 const InputColumn& input_weight, const FullWeights* full, Solution& s) {
  if (!solve_riccati(Adyn, Bdyn, state_weight, input_weight, full, s.P)) {
    return VESK_ERROR_RICCATI_DIVERGED;
  }
  InputByState BtP;
  BtP.noalias() = Bdyn.transpose().lazyProduct(s.P);
  InputMatrix Quu;
  if (full != nullptr)
    Quu = full->N;
  else
    Quu = input_weight.asDiagonal();
  Quu.noalias() += BtP.lazyProduct(Bdyn);
  symmetrise(Quu);
  s.Quu_inv.setIdentity();
  if (!solve_in_place(Quu, s.Quu_inv)) return VESK_ERROR_RICCATI_DIVERGED;
  symmetrise(s.Quu_inv);
  InputByState BtPA;
  BtPA.noalias() = BtP.lazyProduct(Adyn);
  if (full != nullptr) BtPA += full->S.transpose();  // Kinf = Quu^-1 (B' P A + S')
  s.Kinf.noalias() = s.Quu_inv.lazyProduct(BtPA);
  s.closed_loop = Adyn;
  s.closed_loop.noalias() -= Bdyn.lazyProduct(s.Kinf);
  if (!s.closed_loop.allFinite() || !certainly_stable(s.closed_loop)) {
    return VESK_ERROR_CLOSED_LOOP_UNSTABLE;
  }
  return VESK_OK;
}

// lqr_solution for the model's full weights shifted by rho; out of line, so
// that they take stack only when they are in use.
__attribute__((noinline)) int full_lqr_solution(const riccati::Model& model, double shift,
                                                Solution& s) {
  const FullWeights full = full_weights_of(model, shift);
  return lqr_solution(model.A, model.B, model.Q, model.R, &full, s);
}

int record_fault(const VeskSolver* solver) {
  if (solver == nullptr || solver->cache == nullptr || solver->work == nullptr) {
    return VESK_ERROR_NULL_POINTER;
  }
  if (misaligned(solver->cache) || misaligned(solver->work)) return VESK_ERROR_MISALIGNED;
  if (!model_finite(*solver->work)) return VESK_ERROR_MODEL_NOT_FINITE;
  return VESK_OK;
}

// rho must stay positive and finite in the scalar it is stored in, too.
bool usable_rho(double rho) {
  return rho > 0.0 && std::isfinite(rho) && static_cast<VeskScalar>(rho) > 0 &&
         std::isfinite(static_cast<VeskScalar>(rho));
}

using riccati::model_of;

#if VESK_STAGE_CACHE
// The units of the stages and the per-element penalties they were computed
// for, in double: penalty = rho / scale^2, rounded to the scalar as the
// cache will hold it, so that the stages and the linear costs see one value;
// and each knot's narrowing, in the scalar, as the cache holds it.
struct Penalty {
  StateColumn state_scale;
  InputColumn input_scale;
  StateColumn state;
  InputColumn input;
  StateTrajectory state_narrowing;
  InputTrajectory input_narrowing;
};

// Half a box's width, or 0 when it has none: a side absent (infinite, or at
// or beyond VESK_INFINITE_BOUND on its open side), crossed, zero or NaN.
double half_width(double lower, double upper) {
  const double open = VeskScalar(VESK_INFINITE_BOUND);
  if (!(lower > -open && upper < open)) return 0.0;
  const double half = (upper - lower) * 0.5;
  return std::isfinite(half) && half > 0.0 ? half : 0.0;
}

// Half the widest box row i has over columns first.., or 1 where no column
// has one or the switch is off; and per column the scale over that
// column's own half-width where it has one (1 elsewhere, and before
// first). The widest sets the element's scale, so that a knot whose box is
// tightened does not blow up the penalty of every other knot; the
// narrowing gives that knot its own units: its residuals, and for states
// its penalty, with them.
template <typename Trajectory, typename Column>
void half_ranges(const Trajectory& lower, const Trajectory& upper, int first, bool enabled,
                 Column& scale, Trajectory& narrowing) {
  scale.setOnes();
  narrowing.setOnes();
  if (!enabled) return;
  for (int i = 0; i < scale.size(); ++i) {
    double widest = 0.0;
    for (int k = first; k < lower.cols(); ++k)
      widest = std::fmax(widest, half_width(double(lower(i, k)), double(upper(i, k))));
    if (widest == 0.0) continue;
    scale(i) = widest;
    for (int k = first; k < lower.cols(); ++k) {
      const double half = half_width(double(lower(i, k)), double(upper(i, k)));
      if (half > 0.0) narrowing(i, k) = static_cast<VeskScalar>(widest / half);
    }
  }
}

// The scale the settings and bounds ask for; settings null: no scaling.
void scale_of(const VeskSettings* settings, const VeskWorkspace& work, Penalty& p) {
  const bool scaled = settings != nullptr && settings->scaling != 0;
  half_ranges(work.state_min, work.state_max, 1, scaled && settings->state_bounds_enabled != 0,
              p.state_scale, p.state_narrowing);
  half_ranges(work.input_min, work.input_max, 0, scaled && settings->input_bounds_enabled != 0,
              p.input_scale, p.input_narrowing);
  // As the cache will hold them: an adaptive move recomputes the penalties
  // from the stored scale, and must find the setup's for the setup's rho.
  p.state_scale = p.state_scale.cast<VeskScalar>().cast<double>();
  p.input_scale = p.input_scale.cast<VeskScalar>().cast<double>();
}

// Knot k's state penalties in double, as the phases compute them in the
// scalar (knot_penalties). Inputs keep the element's penalty at every
// interval: their narrowing only sets the units they are judged in.
StateColumn state_shift_at(const Penalty& p, int k) {
  return knot_penalties(p.state.cast<VeskScalar>().eval(), p.state_narrowing.col(k)).cast<double>();
}

// rho / scale^2 for the scale already in p, and every knot's penalty.
// VESK_ERROR_BOUND_SCALE when one is not positive and finite in the scalar
// (a box too narrow overflows it, one too wide underflows it),
// VESK_ERROR_RHO should rho itself be the cause, the weight codes when a
// weight plus a penalty overflows.
int penalties_of(const VeskWorkspace& work, double rho, Penalty& p) {
  p.state = (rho / p.state_scale.array().square()).matrix();
  p.input = (rho / p.input_scale.array().square()).matrix();
  for (int i = 0; i < STATE_DIM; ++i) {
    if (!usable_rho(p.state(i)))
      return p.state_scale(i) == 1.0 ? VESK_ERROR_RHO : VESK_ERROR_BOUND_SCALE;
    p.state(i) = double(static_cast<VeskScalar>(p.state(i)));
  }
  for (int i = 0; i < INPUT_DIM; ++i) {
    if (!usable_rho(p.input(i)))
      return p.input_scale(i) == 1.0 ? VESK_ERROR_RHO : VESK_ERROR_BOUND_SCALE;
    p.input(i) = double(static_cast<VeskScalar>(p.input(i)));
  }
  if (!(input_diagonal(work) + p.input).allFinite()) return VESK_ERROR_INPUT_WEIGHT;
  for (int k = 0; k < HORIZON; ++k) {
    const StateColumn state = state_shift_at(p, k);
    if (!(state.array() > 0.0).all() || !state.allFinite()) return VESK_ERROR_BOUND_SCALE;
    if (!(state_diagonal(work) + state).allFinite()) return VESK_ERROR_STATE_WEIGHT;
  }
  return VESK_OK;
}

// The stages from QN (symmetric, positive semidefinite) with the terminal
// linear matrix T and the penalties p. With cache null it only checks that
// every stage survives rounding to the scalar; otherwise it stores them,
// QN, T, the scale and the penalties. The recursion is deterministic, so a
// store after a passing check stores what was checked.
int stage_fault(const riccati::Model& model, const Penalty& p, const StateMatrix& QN,
                const StateMatrix& T, VeskCache* cache) {
  if (!fits_scalar(QN) || !fits_scalar(T)) return VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE;
  const auto state_shift = [&p](int k) { return state_shift_at(p, k); };
  const auto input_shift = [&p](int) { return p.input; };
  const bool finished = riccati::recursion(
      model, state_shift, input_shift, QN, [cache](int k, const riccati::Stage& stage) {
        if (cache == nullptr) {
          return fits_scalar(stage.K) && fits_scalar(stage.Quu_inv) && fits_scalar(stage.F);
        }
        cache->stage[k].K = stage.K.cast<VeskScalar>();
        cache->stage[k].Quu_inv = stage.Quu_inv.cast<VeskScalar>();
        cache->stage[k].AmBKt = stage.F.transpose().cast<VeskScalar>();
        cache->stage[k].Kt = cache->stage[k].K.transpose();
        return true;
      });
  if (!finished) return VESK_ERROR_STAGE_RECURSION;
  if (cache != nullptr) {
    cache->QN = QN.cast<VeskScalar>();
    cache->terminal_linear = T.cast<VeskScalar>();
    cache->state_scale = p.state_scale.cast<VeskScalar>();
    cache->input_scale = p.input_scale.cast<VeskScalar>();
    cache->state_penalty = p.state.cast<VeskScalar>();
    cache->input_penalty = p.input.cast<VeskScalar>();
    cache->state_narrowing = p.state_narrowing;
    cache->input_narrowing = p.input_narrowing;
  }
  return VESK_OK;
}

// Checked, then stored: the cache stays untouched unless every stage passes.
int checked_stages(const riccati::Model& model, const Penalty& p, const StateMatrix& QN,
                   const StateMatrix& T, VeskCache& cache) {
  const int stages = stage_fault(model, p, QN, T, nullptr);
  if (stages != VESK_OK) return stages;
  stage_fault(model, p, QN, T, &cache);
  return VESK_OK;
}

// Equal to its transpose within 1e-12 of its largest entry.
bool nearly_symmetric(const StateMatrix& S) {
  return max_abs(S - S.transpose()) <= 1e-12 * max_abs(S);
}

// The stages of the stationary terminal weight Pinf - rho I, with today's
// linear term -Pinf' xref, from the cache's own rho and Pinf: checked, then
// stored. The penalties only shift the subproblem; the QP keeps rho I.
int stationary_stages(const riccati::Model& model, const Penalty& p, VeskCache& cache) {
  const double rho = cache.rho;
  const StateMatrix T = cache.Pinf.cast<double>();
  StateMatrix QN = T;
  QN.diagonal().array() -= rho;
  return checked_stages(model, p, QN, T, cache);
}

// The stationary fields, kept while vesk_compute_cache tries the stages.
struct VeskStationary {
  VeskScalar rho;
  Eigen::Matrix<VeskScalar, INPUT_DIM, STATE_DIM> Kinf;
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> Pinf;
  Eigen::Matrix<VeskScalar, INPUT_DIM, INPUT_DIM> Quu_inv;
  Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM> AmBKt;
};

VeskStationary stationary_of(const VeskCache& c) {
  return {c.rho, c.Kinf, c.Pinf, c.Quu_inv, c.AmBKt};
}

void restore_stationary(const VeskStationary& s, VeskCache& c) {
  c.rho = s.rho;
  c.Kinf = s.Kinf;
  c.Pinf = s.Pinf;
  c.Quu_inv = s.Quu_inv;
  c.AmBKt = s.AmBKt;
}
#endif

}  // namespace

extern "C" {

int vesk_compute_cache(VeskSolver* solver, double rho) {
  const int records = record_fault(solver);
  if (records != VESK_OK) return records;
  if (!usable_rho(rho)) return VESK_ERROR_RHO;
  const int weights = shifted_weight_fault(*solver->work, rho);
  if (weights != VESK_OK) return weights;
  const riccati::Model model = model_of(*solver->work);
  const StateColumn state_weight = model.Q.array() + rho;  // diag(M)
  const InputColumn input_weight = model.R.array() + rho;  // diag(N)
  Solution s;
  const int code = model.full
                       ? full_lqr_solution(model, rho, s)
                       : lqr_solution(model.A, model.B, state_weight, input_weight, nullptr, s);
  if (code != VESK_OK) return code;
  if (!fits_scalar(s.P) || !fits_scalar(s.Kinf) || !fits_scalar(s.Quu_inv) ||
      !fits_scalar(s.closed_loop)) {
    return VESK_ERROR_RICCATI_DIVERGED;
  }
#if VESK_STAGE_CACHE
  // The stages for the stationary terminal weight come from Pinf as the
  // cache holds it, so the stationary fields are stored first, and put back
  // if the stages fail.
  const VeskStationary previous = stationary_of(*solver->cache);
#endif
  // Each result rounded to the scalar once.
  VeskCache& cache = *solver->cache;
  cache.rho = static_cast<VeskScalar>(rho);
  cache.Kinf = s.Kinf.cast<VeskScalar>();
  cache.Pinf = s.P.cast<VeskScalar>();
  cache.Quu_inv = s.Quu_inv.cast<VeskScalar>();
  cache.AmBKt = s.closed_loop.transpose().cast<VeskScalar>();
#if VESK_STAGE_CACHE
  Penalty penalty;
  scale_of(solver->settings, *solver->work, penalty);
  int stages = penalties_of(*solver->work, cache.rho, penalty);
  if (stages == VESK_OK) stages = stationary_stages(model, penalty, cache);
  if (stages != VESK_OK) {
    restore_stationary(previous, cache);
    return stages;
  }
  cache.setup_rho = cache.rho;
#endif
  return VESK_OK;
}

int vesk_lqr_terminal_weight(const VeskSolver* solver, double* QN) {
  const int records = record_fault(solver);
  if (records != VESK_OK) return records;
  if (QN == nullptr) return VESK_ERROR_NULL_POINTER;
  const int weights = shifted_weight_fault(*solver->work, 0.0);
  if (weights != VESK_OK) return weights;
  const riccati::Model model = model_of(*solver->work);
  Solution s;
  const int code = model.full ? full_lqr_solution(model, 0.0, s)
                              : lqr_solution(model.A, model.B, model.Q, model.R, nullptr, s);
  if (code != VESK_OK) return code;
  Eigen::Map<StateMatrix> terminal_weight(QN);
  terminal_weight = s.P;
  return VESK_OK;
}

#if VESK_STAGE_CACHE
int vesk_compute_stage_cache(VeskSolver* solver, const double* QN_given) {
  const int records = record_fault(solver);
  if (records != VESK_OK) return records;
  VeskCache& cache = *solver->cache;
  const double rho = cache.rho;
  if (!usable_rho(rho)) return VESK_ERROR_RHO;
  const int weights = shifted_weight_fault(*solver->work, rho);
  if (weights != VESK_OK) return weights;
  const riccati::Model model = model_of(*solver->work);
  Penalty penalty;
  scale_of(solver->settings, *solver->work, penalty);
  const int penalties = penalties_of(*solver->work, rho, penalty);
  if (penalties != VESK_OK) return penalties;

  if (QN_given == nullptr) {
    if (!cache.Pinf.allFinite()) return VESK_ERROR_CACHE_NOT_FINITE;
    const int stages = stationary_stages(model, penalty, cache);
    if (stages == VESK_OK) cache.setup_rho = cache.rho;
    return stages;
  }
  StateMatrix QN = Eigen::Map<const StateMatrix>(QN_given);
  if (!QN.allFinite()) return VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE;
  if (!nearly_symmetric(QN)) return VESK_ERROR_TERMINAL_WEIGHT_NOT_SYMMETRIC;
  symmetrise(QN);
  if (!positive_semidefinite(QN)) return VESK_ERROR_TERMINAL_WEIGHT_NOT_PSD;
  const int stages = checked_stages(model, penalty, QN, QN, cache);  // T = QN: -QN' xref
  if (stages == VESK_OK) cache.setup_rho = cache.rho;
  return stages;
}

int vesk_update_stage_cache(VeskSolver* solver) {
  const int records = record_fault(solver);
  if (records != VESK_OK) return records;
  VeskCache& cache = *solver->cache;
  if (!cache.QN.allFinite() || !cache.terminal_linear.allFinite()) {
    return VESK_ERROR_CACHE_NOT_FINITE;
  }
  const double rho = cache.rho;
  if (!usable_rho(rho)) return VESK_ERROR_RHO;
  const int weights = weight_fault(*solver->work);
  if (weights != VESK_OK) return weights;
  Penalty penalty;
  scale_of(solver->settings, *solver->work, penalty);
  const int penalties = penalties_of(*solver->work, rho, penalty);
  if (penalties != VESK_OK) return penalties;
  const int stages = checked_stages(model_of(*solver->work), penalty, cache.QN.cast<double>(),
                                    cache.terminal_linear.cast<double>(), cache);
  if (stages == VESK_OK) cache.setup_rho = cache.rho;
  return stages;
}
#endif

}  // extern "C"

#if VESK_STAGE_CACHE
int stage_cache_for_rho(VeskSolver* solver, double rho) {
  VeskCache& cache = *solver->cache;
  if (!usable_rho(rho)) return VESK_ERROR_RHO;
  Penalty penalty;
  penalty.state_scale = cache.state_scale.cast<double>();
  penalty.input_scale = cache.input_scale.cast<double>();
  penalty.state_narrowing = cache.state_narrowing;
  penalty.input_narrowing = cache.input_narrowing;
  const double rounded = static_cast<VeskScalar>(rho);
  const int penalties = penalties_of(*solver->work, rounded, penalty);
  if (penalties != VESK_OK) return penalties;
  const int stages = checked_stages(model_of(*solver->work), penalty, cache.QN.cast<double>(),
                                    cache.terminal_linear.cast<double>(), cache);
  if (stages == VESK_OK) {
    cache.rho = static_cast<VeskScalar>(rounded);
    vesk_refresh_affine(solver);  // its costs follow the stages
  }
  return stages;
}
#endif
