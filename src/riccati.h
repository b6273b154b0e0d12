#ifndef VESK_RICCATI_H
#define VESK_RICCATI_H

// The backward Riccati recursion over the horizon, written once for both of
// its uses. The ADMM subproblem and the QP are the same LQR problem with
// different weights: the subproblem adds the penalty to the state, input and
// terminal weights, the QP does not. So the per-stage cache runs it with
// the per-element penalties as shifts (rho everywhere, or rho / scale^2 in
// scaled units), and a factorisation of the QP itself with shift zero. The
// stationary cache is its fixed point: started from Pinf, every stage
// returns the stationary gain, inverse input Hessian and closed-loop matrix.
//
// For k = N-2 down to 0, with state shifts a_k (one per knot), input
// shifts b_k (one per interval) and P_{N-1} = QN + diag(a_{N-1}):
//   Quu_k   = diag(R + b_k) + B' P_{k+1} B
//   K_k     = Quu_k^-1 B' P_{k+1} A
//   F_k     = A - B K_k
//   P_k     = diag(Q + a_k) + K_k' diag(R + b_k) K_k + F_k' P_{k+1} F_k
// and with full weights Q, R and a cross term S (stage cost
// 1/2 [x; u]' [Q S; S' R] [x; u]) the same with Q + diag(a_k) and
// R + diag(b_k) in place of the diagonals, K_k = Quu_k^-1 (B' P_{k+1} A + S')
// and P_k gaining -S K_k - K_k' S'.
// The last line is the cost-to-go of the policy u = -K_k x (Joseph form):
// it equals diag(Q + a) + A' P_{k+1} F_k for the optimal gain, but it
// stays symmetric and positive semidefinite however K_k is rounded.
//
// In double, in fixed-size locals; every product is lazy and the one solve
// is a plain elimination, so nothing reaches Eigen's heap-capable kernels.

#include <Eigen/Core>

#include "linear_solve.h"
#include "vesk.h"

namespace riccati {

using StateMatrix = Eigen::Matrix<double, STATE_DIM, STATE_DIM>;
using InputMatrix = Eigen::Matrix<double, INPUT_DIM, INPUT_DIM>;
using StateByInput = Eigen::Matrix<double, STATE_DIM, INPUT_DIM>;
using InputByState = Eigen::Matrix<double, INPUT_DIM, STATE_DIM>;
using StateColumn = Eigen::Matrix<double, STATE_DIM, 1>;
using InputColumn = Eigen::Matrix<double, INPUT_DIM, 1>;

// The model and the unshifted weights: the diagonals Q and R, or with full
// set the matrices Qf, Rf and the cross term S of the stage cost
// 1/2 [x; u]' [Qf S; S' Rf] [x; u] (Q and R are then not read).
struct Model {
  StateMatrix A;
  StateByInput B;
  StateColumn Q;
  InputColumn R;
  bool full;
  StateMatrix Qf;
  InputMatrix Rf;
  StateByInput S;
};

// (M + M^T) / 2 in place; (a + b) * 0.5 gives the same bits as (b + a) * 0.5,
// so the result is symmetric exactly.
template <typename Matrix>
void symmetrise(Matrix& M) {
  for (int j = 0; j < M.cols(); ++j)
    for (int i = j + 1; i < M.rows(); ++i) M(i, j) = M(j, i) = (M(i, j) + M(j, i)) * 0.5;
}

// The workspace's model and weights in double, whatever the scalar; the
// full weights made exactly symmetric (the check allows them rounding off
// it), the others zero when unused.
inline Model model_of(const VeskWorkspace& work) {
  Model m;
  m.A = work.Adyn.cast<double>();
  m.B = work.Bdyn.cast<double>();
  m.Q = work.Q.cast<double>();
  m.R = work.R.cast<double>();
  m.full = work.full_weights != 0;
  if (m.full) {
    m.Qf = work.state_weight.cast<double>();
    m.Rf = work.input_weight.cast<double>();
    m.S = work.cross_weight.cast<double>();
    symmetrise(m.Qf);
    symmetrise(m.Rf);
  } else {
    m.Qf.setZero();
    m.Rf.setZero();
    m.S.setZero();
  }
  return m;
}

// What stage k hands on: the gain, the inverse input Hessian and the
// closed-loop matrix F_k = A - B K_k (not transposed).
struct Stage {
  InputByState K;
  InputMatrix Quu_inv;
  StateMatrix F;
};

// Runs the recursion and hands each stage to take(k, stage), k = N-2 down to
// 0; take returns false to stop it. False when a stage's input Hessian is
// singular, a value is not finite, or take stopped it. state_shift(k) and
// input_shift(k) give knot k's and interval k's shifts (columns), so that
// a shift the same at every knot needs no table.
template <typename StateShift, typename InputShift, typename Take>
bool recursion(const Model& m, const StateShift& state_shift, const InputShift& input_shift,
               const StateMatrix& QN, Take&& take) {
  StateMatrix P = QN;
  P.diagonal() += state_shift(HORIZON - 1);
  Stage stage;
  for (int k = HORIZON - 2; k >= 0; --k) {
    const InputColumn input_weight = m.R + input_shift(k);
    // The full input weight with its shift; the diagonal path keeps its
    // own products, and its bits.
    InputMatrix full_input_weight;
    if (m.full) {
      full_input_weight = m.Rf;
      full_input_weight.diagonal() += input_shift(k);
    }
    InputByState BtP;
    BtP.noalias() = m.B.transpose().lazyProduct(P);
    InputMatrix Quu;
    if (m.full)
      Quu = full_input_weight;
    else
      Quu = input_weight.asDiagonal();
    Quu.noalias() += BtP.lazyProduct(m.B);
    symmetrise(Quu);
    stage.Quu_inv.setIdentity();
    if (!solve_in_place(Quu, stage.Quu_inv)) return false;
    symmetrise(stage.Quu_inv);
    InputByState BtPA;
    BtPA.noalias() = BtP.lazyProduct(m.A);
    if (m.full) BtPA += m.S.transpose();  // K = Quu^-1 (B' P A + S')
    stage.K.noalias() = stage.Quu_inv.lazyProduct(BtPA);
    stage.F = m.A;
    stage.F.noalias() -= m.B.lazyProduct(stage.K);
    if (!stage.K.allFinite() || !stage.F.allFinite()) return false;
    if (!take(k, static_cast<const Stage&>(stage))) return false;
    if (k == 0) break;  // P_0 is not needed
    StateMatrix PF, next;
    PF.noalias() = P.lazyProduct(stage.F);
    next.noalias() = stage.F.transpose().lazyProduct(PF);
    if (m.full) {
      // [I; -K]' [Q S; S' R] [I; -K] + F' P F: the policy's cost, positive
      // semidefinite with the joint weight however K is rounded.
      InputByState NK;
      NK.noalias() = full_input_weight.lazyProduct(stage.K);
      next.noalias() += stage.K.transpose().lazyProduct(NK);
      StateMatrix SK;
      SK.noalias() = m.S.lazyProduct(stage.K);
      next -= SK;
      next -= SK.transpose();
      next += m.Qf;
    } else {
      const InputByState NK = input_weight.asDiagonal() * stage.K;
      next.noalias() += stage.K.transpose().lazyProduct(NK);
      next.diagonal() += m.Q;
    }
    next.diagonal() += state_shift(k);
    symmetrise(next);
    if (!next.allFinite()) return false;
    P = next;
  }
  return true;
}

// The same shift on every element and knot (the same bits as the tables'
// form).
template <typename Take>
bool recursion(const Model& m, double shift, const StateMatrix& QN, Take&& take) {
  const auto state = [shift](int) { return StateColumn::Constant(shift); };
  const auto input = [shift](int) { return InputColumn::Constant(shift); };
  return recursion(m, state, input, QN, static_cast<Take&&>(take));
}

}  // namespace riccati

#endif  // VESK_RICCATI_H
