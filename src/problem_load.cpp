// Loading the problem tables into the solver's records. The tables are
// row-major and the records column-major, so every copy goes through a
// row-major map of the table's own shape; a raw memory copy would transpose.

#include "problem_data.h"

namespace {

// Fills the solver's cache and workspace from the constant tables and returns the iterate to a
// cold start. The problem load comes first: it zeroes Uref and affine_term, which a window load
// then overwrites together with Xref. The held variant passes windows that fit to the plain one
// and handles only those running past the table's end. The map type switches to column-major for
// one column because Eigen rejects a row-major column vector.
template <int Rows, int Cols>
using RowMajorTable = Eigen::Map<
    const Eigen::Matrix<VeskScalar, Rows, Cols, (Cols == 1 ? Eigen::ColMajor : Eigen::RowMajor)>>;

}  // namespace

extern "C" {

void vesk_load_problem(VeskCache* cache, VeskWorkspace* work) {
  cache->rho = rho_value;
  cache->Kinf = RowMajorTable<INPUT_DIM, STATE_DIM>(Kinf_data);
  cache->Pinf = RowMajorTable<STATE_DIM, STATE_DIM>(Pinf_data);
  cache->Quu_inv = RowMajorTable<INPUT_DIM, INPUT_DIM>(Quu_inv_data);
  cache->AmBKt = RowMajorTable<STATE_DIM, STATE_DIM>(AmBKt_data);
#if VESK_STAGE_CACHE
  // One stage per interval, so the last knot has none. The stage matrices lie back to back, hence
  // the offset of k whole matrices: with 12 states and 4 inputs, stage 2's K starts at entry 96.
  for (int k = 0; k < HORIZON - 1; ++k) {
    cache->stage[k].K =
        RowMajorTable<INPUT_DIM, STATE_DIM>(stage_K_data + k * INPUT_DIM * STATE_DIM);
    cache->stage[k].Quu_inv =
        RowMajorTable<INPUT_DIM, INPUT_DIM>(stage_Quu_inv_data + k * INPUT_DIM * INPUT_DIM);
    cache->stage[k].AmBKt =
        RowMajorTable<STATE_DIM, STATE_DIM>(stage_AmBKt_data + k * STATE_DIM * STATE_DIM);
    // Taken from the K just copied, so it must follow that assignment.
    cache->stage[k].Kt = cache->stage[k].K.transpose();
  }
  cache->QN = RowMajorTable<STATE_DIM, STATE_DIM>(QN_data);
  cache->terminal_linear = RowMajorTable<STATE_DIM, STATE_DIM>(terminal_linear_data);
  // The tables' stages are unscaled: vesk_update_stage_cache scales them.
  cache->state_scale.setOnes();
  cache->input_scale.setOnes();
  // With unit scales the penalty rho / scale^2 is rho itself on every element.
  cache->state_penalty.setConstant(rho_value);
  cache->input_penalty.setConstant(rho_value);
  cache->state_narrowing.setOnes();
  cache->input_narrowing.setOnes();
  cache->setup_rho = rho_value;
#endif
  work->Adyn = RowMajorTable<STATE_DIM, STATE_DIM>(Adyn_data);
  work->Bdyn = RowMajorTable<STATE_DIM, INPUT_DIM>(Bdyn_data);
  work->Q = RowMajorTable<STATE_DIM, 1>(Q_data);
  work->R = RowMajorTable<INPUT_DIM, 1>(R_data);
  work->state_weight = RowMajorTable<STATE_DIM, STATE_DIM>(state_weight_data);
  work->input_weight = RowMajorTable<INPUT_DIM, INPUT_DIM>(input_weight_data);
  work->cross_weight = RowMajorTable<STATE_DIM, INPUT_DIM>(cross_weight_data);
  // When nonzero, the Riccati model reads the three weight matrices above in place of Q and R.
  work->full_weights = full_weights_value;
  work->weight_state_cost.setZero();
  work->weight_input_cost.setZero();

  // One column of limits is repeated over the horizon: inputs have HORIZON - 1 columns, states one
  // more.
  work->input_min = RowMajorTable<INPUT_DIM, 1>(input_min_data).replicate<1, HORIZON - 1>();
  work->input_max = RowMajorTable<INPUT_DIM, 1>(input_max_data).replicate<1, HORIZON - 1>();
  work->state_min = RowMajorTable<STATE_DIM, 1>(state_min_data).replicate<1, HORIZON>();
  work->state_max = RowMajorTable<STATE_DIM, 1>(state_max_data).replicate<1, HORIZON>();
  work->state_bound_weight = RowMajorTable<STATE_DIM, 1>(state_bound_weight_data);

  work->x.setZero();
  work->q.setZero();
  work->p.setZero();
  work->state_slack.setZero();
  work->state_slack_new.setZero();
  work->state_dual.setZero();
  work->u.setZero();
  work->r.setZero();
  work->d.setZero();
  work->input_slack.setZero();
  work->input_slack_new.setZero();
  work->input_dual.setZero();
  // A window loaded before this call would keep its Xref but lose Uref and affine_term.
  work->Uref.setZero();
  work->state_primal_residual = 0.0;
  work->input_primal_residual = 0.0;
  work->state_dual_residual = 0.0;
  work->input_dual_residual = 0.0;
  work->status = 0;
  work->iteration = 0;
  work->polished = 0;
  work->polish_tries = work->polish_solves = work->polish_refusals = 0;
  work->polish_hot_tries = work->polish_hot_solves = work->polish_hot_refusals = 0;
  work->polish_hot_streak = work->polish_hot_wait = 0;
  work->affine_term.setZero();
  work->affine_state_cost.setZero();
  work->affine_input_cost.setZero();
  work->affine_active = 0;
}

void vesk_load_reference(ReferenceTable* Xref_total) {
  *Xref_total = RowMajorTable<REF_LENGTH, STATE_DIM>(Xref_data).transpose();
}

int vesk_load_reference_window(VeskWorkspace* work, int first) {
  // Tested before any write, so a refused window leaves the workspace as it was. With a horizon of
  // 10 the last valid first is 291, covering rows 291 to 300.
  if (first < 0 || first > REF_LENGTH - HORIZON) return VESK_ERROR_REFERENCE_WINDOW;
  work->Xref =
      RowMajorTable<REF_LENGTH, STATE_DIM>(Xref_data).middleRows<HORIZON>(first).transpose();
  // Inputs and affine terms belong to intervals, so they take one row fewer than the states.
  work->Uref =
      RowMajorTable<REF_LENGTH, INPUT_DIM>(Uref_data).middleRows<HORIZON - 1>(first).transpose();
  work->affine_term = RowMajorTable<REF_LENGTH, STATE_DIM>(affine_term_data)
                          .middleRows<HORIZON - 1>(first)
                          .transpose();
  return VESK_OK;
}

int vesk_load_reference_window_held(VeskWorkspace* work, int first) {
  if (first < 0) return VESK_ERROR_REFERENCE_WINDOW;
  if (first <= REF_LENGTH - HORIZON) return vesk_load_reference_window(work, first);
  const RowMajorTable<REF_LENGTH, STATE_DIM> states(Xref_data);
  const RowMajorTable<REF_LENGTH, INPUT_DIM> inputs(Uref_data);
  const RowMajorTable<REF_LENGTH, STATE_DIM> affine(affine_term_data);
  for (int k = 0; k < HORIZON; ++k) {
    // Rows past the end repeat the last one: first = 295 gives row 300 at k = 5 and again from k =
    // 6 on. Comparing with REF_LENGTH - k before adding keeps first + k from overflowing for a
    // huge first.
    const int row = first < REF_LENGTH - k ? first + k : REF_LENGTH - 1;
    work->Xref.col(k) = states.row(row).transpose();
    // The last knot has no interval after it, and so no column in these two.
    if (k < HORIZON - 1) {
      work->Uref.col(k) = inputs.row(row).transpose();
      work->affine_term.col(k) = affine.row(row).transpose();
    }
  }
  return VESK_OK;
}

}  // extern "C"
