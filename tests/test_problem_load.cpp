// Loading the build's problem tables (built in or generated from a problem
// file) into the records, and the relations every set of tables must meet.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <limits>

#include "problem_data.h"
#include "test_support.h"

namespace {

TEST(ProblemLoad, copies_every_table_in_its_orientation_and_zeroes_the_rest) {
  TestRecords t;
  fill_random(t, 61);
  vesk_load_problem(&t.cache, &t.work);
  const VeskCache& c = t.cache;
  const VeskWorkspace& w = t.work;
  EXPECT_EQ(c.rho, rho_value);
  EXPECT_TRUE(c.Kinf == read_table<decltype(c.Kinf)>(Kinf_data));
  EXPECT_TRUE(c.Pinf == read_table<decltype(c.Pinf)>(Pinf_data));
  EXPECT_TRUE(c.Quu_inv == read_table<decltype(c.Quu_inv)>(Quu_inv_data));
  EXPECT_TRUE(c.AmBKt == read_table<decltype(c.AmBKt)>(AmBKt_data));
#if VESK_STAGE_CACHE
  using Gain = Eigen::Matrix<VeskScalar, INPUT_DIM, STATE_DIM>;
  using GainTransposed = Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM>;
  for (int k = 0; k < HORIZON - 1; ++k) {
    const VeskStage& stage = c.stage[k];
    EXPECT_TRUE(stage.K == read_table<Gain>(stage_K_data + k * INPUT_DIM * STATE_DIM)) << k;
    // No table of its own: the gain's transpose, which the sweep reads.
    EXPECT_TRUE(same_bits(stage.Kt, GainTransposed(stage.K.transpose()))) << k;
  }
#endif
  EXPECT_TRUE(w.Adyn == read_table<decltype(w.Adyn)>(Adyn_data));
  EXPECT_TRUE(w.Bdyn == read_table<decltype(w.Bdyn)>(Bdyn_data));
  for (int i = 0; i < STATE_DIM; ++i) EXPECT_EQ(w.Q(i), Q_data[i]);
  for (int i = 0; i < INPUT_DIM; ++i) EXPECT_EQ(w.R(i), R_data[i]);
  // Every knot gets the same bounds, element by element.
  for (int k = 0; k < HORIZON; ++k) {
    for (int i = 0; i < STATE_DIM; ++i) {
      EXPECT_EQ(w.state_min(i, k), state_min_data[i]) << i << " " << k;
      EXPECT_EQ(w.state_max(i, k), state_max_data[i]) << i << " " << k;
    }
    for (int a = 0; a < INPUT_DIM && k < HORIZON - 1; ++a) {
      EXPECT_EQ(w.input_min(a, k), input_min_data[a]) << a << " " << k;
      EXPECT_EQ(w.input_max(a, k), input_max_data[a]) << a << " " << k;
    }
  }
  for (const StateTrajectory* m :
       {&w.x, &w.q, &w.p, &w.state_slack, &w.state_slack_new, &w.state_dual})
    EXPECT_TRUE(m->isZero(0.0));
  for (const InputTrajectory* m :
       {&w.u, &w.r, &w.d, &w.input_slack, &w.input_slack_new, &w.input_dual})
    EXPECT_TRUE(m->isZero(0.0));
  EXPECT_EQ(w.state_primal_residual, 0.0);
  EXPECT_EQ(w.input_primal_residual, 0.0);
  EXPECT_EQ(w.state_dual_residual, 0.0);
  EXPECT_EQ(w.input_dual_residual, 0.0);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.iteration, 0);
}

TEST(ProblemLoad, reference_is_transposed_and_windows_are_consecutive_steps) {
  static ReferenceTable Xref_total;
  vesk_load_reference(&Xref_total);
  for (int k = 0; k < REF_LENGTH; ++k)
    for (int r = 0; r < STATE_DIM; ++r) ASSERT_EQ(Xref_total(r, k), Xref_data[k * STATE_DIM + r]);
  TestRecords t;
  for (int start : {0, 1, 7, REF_LENGTH - HORIZON}) {
    EXPECT_EQ(vesk_load_reference_window(&t.work, start), VESK_OK);
    EXPECT_TRUE(t.work.Xref == Xref_total.middleCols<HORIZON>(start)) << "window at " << start;
  }
}

// A window that would reach past either end of the table is refused before
// anything is read.
TEST(ProblemLoad, a_window_outside_the_reference_is_refused_and_nothing_read) {
  TestRecords t;
  for (int start : {-1, REF_LENGTH - HORIZON + 1, REF_LENGTH, 100000,
                    std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    t.work.Xref.setConstant(-7.5);
    EXPECT_EQ(vesk_load_reference_window(&t.work, start), VESK_ERROR_REFERENCE_WINDOW) << start;
    EXPECT_TRUE((t.work.Xref.array() == -7.5).all()) << start;
  }
}

// Past the end, the held window against the rows written out by hand: row
// min(first + k, last) at knot k, inputs alike; inside, the plain window.
TEST(ProblemLoad, a_held_window_repeats_the_last_row_past_the_end) {
  TestRecords plain, held;
  for (int first : {0, REF_LENGTH - HORIZON, REF_LENGTH - HORIZON + 1, REF_LENGTH - 2,
                    REF_LENGTH - 1, REF_LENGTH + 5, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(first);
    ASSERT_EQ(vesk_load_reference_window_held(&held.work, first), VESK_OK);
    for (int k = 0; k < HORIZON; ++k) {
      const long long row = std::min<long long>(static_cast<long long>(first) + k, REF_LENGTH - 1);
      for (int r = 0; r < STATE_DIM; ++r)
        ASSERT_EQ(held.work.Xref(r, k), Xref_data[row * STATE_DIM + r]) << k;
      for (int r = 0; k < HORIZON - 1 && r < INPUT_DIM; ++r)
        ASSERT_EQ(held.work.Uref(r, k), Uref_data[row * INPUT_DIM + r]) << k;
    }
    if (first <= REF_LENGTH - HORIZON) {
      ASSERT_EQ(vesk_load_reference_window(&plain.work, first), VESK_OK);
      EXPECT_TRUE(plain.work.Xref == held.work.Xref && plain.work.Uref == held.work.Uref);
    }
  }
  held.work.Xref.setConstant(-7.5);
  EXPECT_EQ(vesk_load_reference_window_held(&held.work, -1), VESK_ERROR_REFERENCE_WINDOW);
  EXPECT_TRUE((held.work.Xref.array() == -7.5).all());
}

// Bounds a solve can meet: each lower bound at most its upper one.
TEST(ProblemLoad, bounds_are_ordered) {
  for (int i = 0; i < STATE_DIM; ++i) EXPECT_LE(state_min_data[i], state_max_data[i]) << i;
  for (int a = 0; a < INPUT_DIM; ++a) EXPECT_LE(input_min_data[a], input_max_data[a]) << a;
}

#if !VESK_BUILTIN_PROBLEM
// A problem file's cache tables are what vesk_compute_cache gives for its
// model and rho: written with 17 digits, they read back as the same bits.
TEST(ProblemLoad, generated_cache_is_the_library_computation_to_the_bit) {
  TestRecords loaded;
  vesk_load_problem(&loaded.cache, &loaded.work);
  TestRecords computed(loaded);
  ASSERT_EQ(vesk_compute_cache(&computed.solver, rho_value), VESK_OK);
  EXPECT_TRUE(same_bits(computed.cache.Kinf, loaded.cache.Kinf));
  EXPECT_TRUE(same_bits(computed.cache.Pinf, loaded.cache.Pinf));
  EXPECT_TRUE(same_bits(computed.cache.Quu_inv, loaded.cache.Quu_inv));
  EXPECT_TRUE(same_bits(computed.cache.AmBKt, loaded.cache.AmBKt));
}
#endif

}  // namespace
