// The benchmarks' ordinary-Eigen baseline computes what the solver computes,
// so that the ratios they print compare like with like.

#include <gtest/gtest.h>

#include <string>

#include "baseline_admm.h"
#include "test_support.h"

namespace {

// Runs each solver step and its counterpart on two records that start out identical, then compares
// the workspaces they leave behind. Each table row pairs the two functions with the set of field
// names handed to expect_workspace, and every row is tried with three seeds.
struct Pair {
  const char* name;
  void (*ours)(VeskSolver*);
  void (*baseline)(VeskSolver*);
  std::set<std::string> rounded;
};

const Pair PAIRS[] = {
    {"backward_pass_grad", backward_pass_grad, baseline_backward_pass_grad, {"d", "p"}},
    {"forward_pass", forward_pass, baseline_forward_pass, {"u", "x"}},
    {"update_primal", update_primal, baseline_update_primal, {"d", "p", "u", "x"}},
    {"update_slack", update_slack, baseline_update_slack, {}},
    {"update_dual", update_dual, baseline_update_dual, {}},
    {"update_linear_cost", update_linear_cost, baseline_update_linear_cost, {"p"}},
};

TEST(Baseline, computes_what_the_solver_computes) {
  for (const Pair& pair : PAIRS) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(pair.name) + ", seed " + std::to_string(seed));
      TestRecords ours;
      fill_random(ours, seed);
      // The copy has to be taken before either function runs: both write into their own records,
      // and a later copy would start from the solver's output.
      TestRecords baseline(ours);
      pair.ours(&ours.solver);
      pair.baseline(&baseline.solver);
      expect_workspace(baseline.work, ours.work, pair.rounded);
    }
  }
}

}  // namespace
