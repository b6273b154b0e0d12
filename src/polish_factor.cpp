// The polish's factorisation: setup code, run once per model (and per rho
// and terminal weight), that validates its input and says why it refuses.
//
// It is the backward Riccati recursion of riccati.h with shift zero, from the
// QP's terminal weight QT: the stage gains, inverse input Hessians and
// closed-loop matrices of the QP with no bound held. Together with the QP it
// belongs to (A, B, Q, R, QT, T), which the polish compares with the records
// before it uses the stages.

#include <cmath>

#include "admm_internal.h"
#include "linear_solve.h"
#include "riccati.h"

namespace {

using riccati::StateMatrix;

// ||M||_inf ||M^-1||_inf for an inverse input Hessian M: the condition
// number of the stage's solve; infinite when M is singular.
double condition_of(const Eigen::Matrix<double, INPUT_DIM, INPUT_DIM>& inverse) {
  Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> W = inverse, hessian;
  hessian.setIdentity();
  if (!solve_in_place(W, hessian)) return INFINITY;
  return inverse.cwiseAbs().rowwise().sum().maxCoeff() *
         hessian.cwiseAbs().rowwise().sum().maxCoeff();
}

int record_fault(const VeskSolver* solver, const VeskPolishFactor* factor) {
  if (solver == nullptr || solver->cache == nullptr || solver->work == nullptr ||
      factor == nullptr) {
    return VESK_ERROR_NULL_POINTER;
  }
  if (misaligned(solver->cache) || misaligned(solver->work) || misaligned(factor)) {
    return VESK_ERROR_MISALIGNED;
  }
  return VESK_OK;
}

}  // namespace

void polish_terminal(const VeskCache& cache, StateMatrix& QT, StateMatrix& T) {
#if VESK_STAGE_CACHE
  QT = cache.QN.cast<double>();
  T = cache.terminal_linear.cast<double>();
#else
  T = cache.Pinf.cast<double>();
  QT = T;
  QT.diagonal().array() -= double(cache.rho);  // Pinf - rho I
#endif
}

extern "C" {

int vesk_compute_polish_factor(const VeskSolver* solver, VeskPolishFactor* factor) {
  const int records = record_fault(solver, factor);
  if (records != VESK_OK) return records;
  const VeskCache& cache = *solver->cache;
  const VeskWorkspace& work = *solver->work;
  if (!model_finite(work)) return VESK_ERROR_MODEL_NOT_FINITE;
  const int weights = weight_fault(work);
  if (weights != VESK_OK) return weights;
#if !VESK_STAGE_CACHE
  // QT = Pinf - rho I: the stationary build's terminal weight needs rho.
  if (!(cache.rho > 0) || !std::isfinite(double(cache.rho))) return VESK_ERROR_RHO;
#endif
  StateMatrix QT, T;
  polish_terminal(cache, QT, T);
  if (!QT.allFinite() || !T.allFinite()) return VESK_ERROR_CACHE_NOT_FINITE;
  // The stationarity the polish judges takes QT x for the terminal cost's
  // gradient, which it is only for a symmetric QT. The setup writes Pinf and
  // QN symmetric; a cache changed since (a stationary Pinf with one entry
  // off, say) is refused, or an accepted polish would be no KKT point.
  if ((QT - QT.transpose()).cwiseAbs().maxCoeff() > 1e-12 * QT.cwiseAbs().maxCoeff()) {
    return VESK_ERROR_TERMINAL_WEIGHT_NOT_SYMMETRIC;
  }

  const riccati::Model model = riccati::model_of(work);
  // Checked first, then stored: the recursion is deterministic, so the
  // second run stores what the first checked, and a refusal leaves the
  // record as it was without a copy of the stages on the stack. One lambda
  // for both runs: one copy of the recursion in flash.
  bool store = false;
  double condition = 1.0;
  const auto take = [factor, &store, &condition](int k, const riccati::Stage& stage) {
    if (!stage.Quu_inv.allFinite()) return false;
    if (!store) condition = std::fmax(condition, condition_of(stage.Quu_inv));
    if (store) {
      factor->stage[k].K = stage.K;
      factor->stage[k].Quu_inv = stage.Quu_inv;
      factor->stage[k].AmBKt = stage.F.transpose();
    }
    return true;
  };
  if (!riccati::recursion(model, 0.0, QT, take) || !std::isfinite(condition))
    return VESK_ERROR_POLISH_FACTOR;
  store = true;
  riccati::recursion(model, 0.0, QT, take);
  factor->Adyn = model.A;
  factor->Bdyn = model.B;
  // The diagonals only when they are the weights: full ones leave Q and R
  // unread, whatever they hold.
  factor->Q = model.full ? riccati::StateColumn::Zero().eval() : model.Q;
  factor->R = model.full ? riccati::InputColumn::Zero().eval() : model.R;
  // As the workspace holds them, for the polish's comparison; the
  // recursion used their symmetric parts.
  factor->full_weights = model.full ? 1 : 0;
  if (model.full) {
    factor->state_weight = work.state_weight.cast<double>();
    factor->input_weight = work.input_weight.cast<double>();
    factor->cross_weight = work.cross_weight.cast<double>();
  } else {
    factor->state_weight.setZero();
    factor->input_weight.setZero();
    factor->cross_weight.setZero();
  }
  factor->QT = QT;
  factor->T = T;
  factor->condition = condition;
  factor->ready = 1;
  return VESK_OK;
}

}  // extern "C"
