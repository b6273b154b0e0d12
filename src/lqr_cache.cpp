// The infinite-horizon LQR cache, computed from the model: setup code, run
// once, that validates its input and says why it refuses.
//
// With M = diag(Q) + rho I and N = diag(R) + rho I, P solves the discrete
// algebraic Riccati equation
//   P = M + A^T P A - A^T P B (N + B^T P B)^-1 B^T P A.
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

namespace {

using StateMatrix = Eigen::Matrix<double, STATE_DIM, STATE_DIM>;
using InputMatrix = Eigen::Matrix<double, INPUT_DIM, INPUT_DIM>;
using StateByInput = Eigen::Matrix<double, STATE_DIM, INPUT_DIM>;
using InputByState = Eigen::Matrix<double, INPUT_DIM, STATE_DIM>;
using StateColumn = Eigen::Matrix<double, STATE_DIM, 1>;
using InputColumn = Eigen::Matrix<double, INPUT_DIM, 1>;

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

// (M + M^T) / 2 in place; (a + b) * 0.5 gives the same bits as (b + a) * 0.5,
// so the result is symmetric exactly.
template <typename Matrix>
void symmetrise(Matrix& M) {
  for (int j = 0; j < M.cols(); ++j)
    for (int i = j + 1; i < M.rows(); ++i) M(i, j) = M(j, i) = (M(i, j) + M(j, i)) * 0.5;
}

// The doubling iteration; true with P when H settles. Seven n x n buffers,
// each reused, keep the stack small enough for a microcontroller.
bool solve_riccati(const StateMatrix& Adyn, const StateByInput& Bdyn,
                   const StateColumn& state_weight, const InputColumn& input_weight,
                   StateMatrix& P) {
  StateMatrix A = Adyn;
  StateMatrix G;
  G.noalias() = (Bdyn * input_weight.cwiseInverse().asDiagonal()).lazyProduct(Bdyn.transpose());
  symmetrise(G);
  StateMatrix H = state_weight.asDiagonal();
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

}  // namespace

extern "C" {

int vesk_compute_cache(VeskSolver* solver, double rho) {
  if (solver == nullptr || solver->cache == nullptr || solver->work == nullptr) {
    return VESK_ERROR_NULL_POINTER;
  }
  if (misaligned(solver->cache) || misaligned(solver->work)) return VESK_ERROR_MISALIGNED;
  const VeskWorkspace& work = *solver->work;
  if (!work.Adyn.allFinite() || !work.Bdyn.allFinite() || !work.Q.allFinite() ||
      !work.R.allFinite()) {
    return VESK_ERROR_MODEL_NOT_FINITE;
  }
  // rho must stay positive and finite in the scalar it is stored in, too.
  if (!(rho > 0.0) || !std::isfinite(rho) || !(static_cast<VeskScalar>(rho) > 0) ||
      !std::isfinite(static_cast<VeskScalar>(rho))) {
    return VESK_ERROR_RHO;
  }
  // rho makes M and N positive for weights down to -rho, but the QP that
  // the solve converges to keeps Q and R as they are.
  const int weights = weight_fault(work);
  if (weights != VESK_OK) return weights;
  // The model in double, whatever the scalar (a no-op in a double build).
  const StateMatrix Adyn = work.Adyn.cast<double>();
  const StateByInput Bdyn = work.Bdyn.cast<double>();
  const StateColumn state_weight = work.Q.cast<double>().array() + rho;  // diag(M)
  const InputColumn input_weight = work.R.cast<double>().array() + rho;  // diag(N)
  // Finite weights and a finite rho can still overflow their sum.
  if (!input_weight.allFinite()) return VESK_ERROR_INPUT_WEIGHT;
  if (!state_weight.allFinite()) return VESK_ERROR_STATE_WEIGHT;

  StateMatrix P;
  if (!solve_riccati(Adyn, Bdyn, state_weight, input_weight, P)) {
    return VESK_ERROR_RICCATI_DIVERGED;
  }

  // The cache's own relations, each evaluated as it is defined, from the
  // symmetric P: Quu_inv = (N + B^T P B)^-1, Kinf = Quu_inv B^T P A,
  // AmBKt = (A - B Kinf)^T.
  InputByState BtP;
  BtP.noalias() = Bdyn.transpose().lazyProduct(P);
  InputMatrix Quu = input_weight.asDiagonal();
  Quu.noalias() += BtP.lazyProduct(Bdyn);
  symmetrise(Quu);
  InputMatrix Quu_inv = InputMatrix::Identity();
  if (!solve_in_place(Quu, Quu_inv)) return VESK_ERROR_RICCATI_DIVERGED;
  symmetrise(Quu_inv);
  InputByState BtPA, Kinf;
  BtPA.noalias() = BtP.lazyProduct(Adyn);
  Kinf.noalias() = Quu_inv.lazyProduct(BtPA);
  StateMatrix closed_loop = Adyn;
  closed_loop.noalias() -= Bdyn.lazyProduct(Kinf);
  if (!closed_loop.allFinite() || !certainly_stable(closed_loop)) {
    return VESK_ERROR_CLOSED_LOOP_UNSTABLE;
  }
  if (!fits_scalar(P) || !fits_scalar(Kinf) || !fits_scalar(Quu_inv) || !fits_scalar(closed_loop)) {
    return VESK_ERROR_RICCATI_DIVERGED;
  }

  // Each result rounded to the scalar once.
  VeskCache& cache = *solver->cache;
  cache.rho = static_cast<VeskScalar>(rho);
  cache.Kinf = Kinf.cast<VeskScalar>();
  cache.Pinf = P.cast<VeskScalar>();
  cache.Quu_inv = Quu_inv.cast<VeskScalar>();
  cache.AmBKt = closed_loop.transpose().cast<VeskScalar>();
  return VESK_OK;
}

}  // extern "C"
