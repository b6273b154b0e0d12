// Each phase, a whole profiling solve, the iterating solve and the cache
// computation on the build's problem, side by side with the same phases written in ordinary Eigen.
// After the run, prints the ratio baseline/ours of the medians for each phase.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "admm_internal.h"
#include "baseline_admm.h"
#include "problem_data.h"
#include "vesk.h"

namespace {

struct Records {
  VeskSettings settings;
  VeskCache cache;
  VeskWorkspace work;
  VeskSolver solver{&settings, &cache, &work};
  VeskPolishFactor factor;  // the polish's, computed where a benchmark polishes
};

// The profiler's problem and first window, with the iterates of a converged
// solve so that slacks, duals and costs hold realistic values.
Records& loaded_records() {
  static Records records;
  static ReferenceTable Xref_total;
  vesk_load_problem(&records.cache, &records.work);
  vesk_profile_settings(&records.settings);
  vesk_load_reference(&Xref_total);
  records.work.Xref = Xref_total.leftCols<HORIZON>();
  records.work.x.col(0) = records.work.Xref.col(0);
  vesk_solve_mpc(&records.solver);
  return records;
}

void keep(Records& records) {
  benchmark::DoNotOptimize(records.work.x.data());
  benchmark::DoNotOptimize(records.work.u.data());
  benchmark::ClobberMemory();
}

void run_phase(benchmark::State& state, void (*phase)(VeskSolver*)) {
  Records& records = loaded_records();
  // The dual update accumulates; start every batch from the same workspace.
  const VeskWorkspace start = records.work;
  for (auto _ : state) {
    phase(&records.solver);
    keep(records);
  }
  records.work = start;
}

// The termination test the solve runs after every iteration (check
// interval 1): the four residuals of the converged iterate.
void residual_test(benchmark::State& state) {
  Records& records = loaded_records();
  for (auto _ : state) {
    benchmark::DoNotOptimize(residuals_pass(&records.solver));
    benchmark::ClobberMemory();
  }
}

double minimum(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

struct Phase {
  const char* name;
  void (*ours)(VeskSolver*);
  void (*baseline)(VeskSolver*);
};

const Phase PHASES[] = {
    {"backward_pass_grad", backward_pass_grad, baseline_backward_pass_grad},
    {"forward_pass", forward_pass, baseline_forward_pass},
    {"update_primal", update_primal, baseline_update_primal},
    {"update_slack", update_slack, baseline_update_slack},
    {"update_dual", update_dual, baseline_update_dual},
    {"update_linear_cost", update_linear_cost, baseline_update_linear_cost},
};

// The call's empty line goes to a buffer that discards it, so that the
// report stays readable.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

void solve_profiling(benchmark::State& state) {
  Records& records = loaded_records();
  double times[4];
  NullBuffer discard;
  std::streambuf* const console = std::cout.rdbuf(&discard);
  for (auto _ : state) {
    vesk_solve(&records.solver, &times[0], &times[1], &times[2], &times[3]);
    keep(records);
  }
  std::cout.rdbuf(console);
}

void solve_mpc(benchmark::State& state, bool warm) {
  Records& records = loaded_records();
  const VeskWorkspace converged = records.work;
  VeskWorkspace cold = records.work;
  for (StateTrajectory* m :
       {&cold.q, &cold.p, &cold.state_slack, &cold.state_slack_new, &cold.state_dual})
    m->setZero();
  for (InputTrajectory* m : {&cold.r, &cold.input_slack, &cold.input_slack_new, &cold.input_dual})
    m->setZero();
  long iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    records.work = warm ? converged : cold;
    state.ResumeTiming();
    vesk_solve_mpc(&records.solver);
    iterations += records.work.iteration;
    keep(records);
  }
  state.counters["admm_iterations"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kAvgIterations);
}

// How the iterations' problem is written.
enum class Weights { diagonal, soft, full };

// A fixed number of iterations (the test never passes), so that the time per
// ADMM iteration, and per interval of the horizon, is measured alone; with
// `soft`, every state box soft (weight 1), for the soft slack step's cost;
// with `full`, the problem's weights written as full matrices with a zero
// cross term (the same QP, so the cache stays valid), for the full weights'
// cost.
void solve_mpc_iterations(benchmark::State& state, Weights weights) {
  Records& records = loaded_records();
  const bool soft = weights == Weights::soft;
  records.work.state_bound_weight.setConstant(soft ? VeskScalar(1) : VeskScalar(0));
  if (weights == Weights::full) {
    records.work.state_weight = records.work.Q.asDiagonal();
    records.work.input_weight = records.work.R.asDiagonal();
    records.work.cross_weight.setZero();
    records.work.full_weights = 1;
  }
  const VeskWorkspace converged = records.work;
  constexpr int ITERATIONS = 100;
  // Zero: no residual is strictly below it (a negative one would be refused).
  records.settings.primal_tolerance = 0;
  records.settings.max_iterations = ITERATIONS;
  for (auto _ : state) {
    state.PauseTiming();
    records.work = converged;
    state.ResumeTiming();
    vesk_solve_mpc(&records.solver);
    keep(records);
  }
  state.counters["ns_per_iteration"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * ITERATIONS,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ns_per_iteration_interval"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * ITERATIONS * (HORIZON - 1),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  vesk_profile_settings(&records.settings);
  records.work.state_bound_weight.setZero();
  records.work.full_weights = 0;
}

// The start-up cost of a model: the whole LQR cache from Adyn, Bdyn, Q, R.
void compute_cache(benchmark::State& state) {
  Records& records = loaded_records();
  const double rho = records.cache.rho;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk_compute_cache(&records.solver, rho));
    benchmark::DoNotOptimize(records.cache.Pinf.data());
    benchmark::ClobberMemory();
  }
}

#if VESK_STAGE_CACHE
// The setup of a terminal weight: the per-stage recursion, checked and stored.
void compute_stage_cache(benchmark::State& state) {
  Records& records = loaded_records();
  const Eigen::Matrix<double, STATE_DIM, STATE_DIM> QN = records.cache.QN.cast<double>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk_compute_stage_cache(&records.solver, QN.data()));
    benchmark::DoNotOptimize(records.cache.stage[0].K.data());
    benchmark::ClobberMemory();
  }
}
#endif

// Remembers the median of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.function_name)) {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void PrintRatios() const {
    std::printf("\n%-20s %12s %12s %16s\n", "phase", "ours [ns]", "baseline [ns]", "baseline/ours");
    for (const Phase& phase : PHASES) {
      const auto ours = medians_.find(std::string("ours/") + phase.name);
      const auto base = medians_.find(std::string("baseline/") + phase.name);
      if (ours == medians_.end() || base == medians_.end()) continue;
      std::printf("%-20s %12.1f %12.1f %15.2fx\n", phase.name, ours->second, base->second,
                  base->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

// The warm-up from rest (x0 = 0, the first window, zero slacks and duals),
// where 16 input bounds bind (at 10 knots): to tolerance 1e-6 plainly or with
// the exact finish, and one polish on the polished point (the set is
// accepted again, by one solve that holds those bounds).
Records& warm_up_records() {
  static Records records;
  vesk_load_problem(&records.cache, &records.work);
  vesk_profile_settings(&records.settings);
  vesk_load_reference_window(&records.work, 0);
  records.work.x.col(0).setZero();
  records.settings.primal_tolerance = records.settings.dual_tolerance = VeskScalar(1e-6);
  records.settings.max_iterations = 20000;
  vesk_compute_polish_factor(&records.solver, &records.factor);
  return records;
}

// The polish's counters of the latest solve, averaged over the runs.
struct PolishCounts {
  long iterations = 0, tries = 0, solves = 0, refusals = 0, polished = 0;
  void add(const VeskWorkspace& work) {
    iterations += work.iteration;
    tries += work.polish_tries;
    solves += work.polish_solves;
    refusals += work.polish_refusals;
    polished += work.polished;
  }
  void report(benchmark::State& state) const {
    auto average = [](long n) {
      return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    };
    state.counters["admm_iterations"] = average(iterations);
    state.counters["polish_tries"] = average(tries);
    state.counters["polish_solves"] = average(solves);
    state.counters["polish_refusals"] = average(refusals);
    state.counters["polished"] = average(polished);
  }
};

void solve_from(benchmark::State& state, Records& records, bool polished) {
  const VeskWorkspace start = records.work;
  PolishCounts counts;
  for (auto _ : state) {
    state.PauseTiming();
    records.work = start;
    state.ResumeTiming();
    if (polished) {
      vesk_solve_mpc_polished(&records.solver, &records.factor);
    } else {
      vesk_solve_mpc(&records.solver);
    }
    counts.add(records.work);
    keep(records);
  }
  counts.report(state);
  records.work = start;
}

void warm_up(benchmark::State& state, bool polished) {
  solve_from(state, warm_up_records(), polished);
}

void polish(benchmark::State& state) {
  Records& records = warm_up_records();
  vesk_solve_mpc_polished(&records.solver, &records.factor);
  int accepted = 0;
  for (auto _ : state) {
    accepted += vesk_polish(&records.solver, &records.factor) == 0 ? 1 : 0;
    keep(records);
  }
  state.counters["accepted"] =
      benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kAvgIterations);
}

// A warm step of the tracking loop on the reference (no bound binds), at
// tolerance 1e-4: the solve of window 0 to convergence, the plant moved by
// its first input, the warm start kept, then the solve of window 1, plainly
// or polished.
Records& warm_step_records() {
  static Records records;
  vesk_load_problem(&records.cache, &records.work);
  vesk_profile_settings(&records.settings);
  records.settings.primal_tolerance = records.settings.dual_tolerance = VeskScalar(1e-4);
  records.settings.max_iterations = 20000;
  vesk_load_reference_window(&records.work, 0);
  records.work.x.col(0) = records.work.Xref.col(0);
  vesk_solve_mpc(&records.solver);
  const StateVector next =
      records.work.Adyn * records.work.x.col(0) + records.work.Bdyn * records.work.u.col(0);
  records.work.x.col(0) = next;
  vesk_load_reference_window(&records.work, 1);
  vesk_compute_polish_factor(&records.solver, &records.factor);
  return records;
}

void warm_step(benchmark::State& state, bool polished) {
  solve_from(state, warm_step_records(), polished);
}

// The exact closed loop from rest: STEPS steps of the warm-up's problem,
// each window solved polished, the plant moved by the first input, the
// warm start shifted one knot. One benchmark iteration is the whole loop.
constexpr int LOOP_STEPS = 30;

void closed_loop(benchmark::State& state) {
  Records& records = warm_up_records();
  const VeskWorkspace start = records.work;
  PolishCounts counts;
  for (auto _ : state) {
    state.PauseTiming();
    records.work = start;
    state.ResumeTiming();
    VeskWorkspace& work = records.work;
    for (int step = 0; step < LOOP_STEPS; ++step) {
      vesk_load_reference_window(&work, step);
      vesk_solve_mpc_polished(&records.solver, &records.factor);
      counts.add(work);
      const StateVector next = work.Adyn * work.x.col(0) + work.Bdyn * work.u.col(0);
      work.x.col(0) = next;
      vesk_shift_warm_start(&work);
    }
    keep(records);
  }
  counts.report(state);
  records.work = start;
}

void compute_polish_factor(benchmark::State& state) {
  Records& records = warm_up_records();
  for (auto _ : state) {
    vesk_compute_polish_factor(&records.solver, &records.factor);
    benchmark::DoNotOptimize(records.factor.stage[0].K.data());
    benchmark::ClobberMemory();
  }
}

int main(int argc, char** argv) {
  for (const Phase& phase : PHASES) {
    for (int side = 0; side < 2; ++side) {
      const std::string name = std::string(side == 0 ? "ours/" : "baseline/") + phase.name;
      void (*fn)(VeskSolver*) = side == 0 ? phase.ours : phase.baseline;
      benchmark::RegisterBenchmark(name.c_str(), run_phase, fn)->ComputeStatistics("min", minimum);
    }
  }
  benchmark::RegisterBenchmark("ours/residuals_pass", residual_test)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_solve", solve_profiling)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_solve_mpc/cold", solve_mpc, false)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_solve_mpc/warm", solve_mpc, true)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_solve_mpc/100_iterations", solve_mpc_iterations,
                               Weights::diagonal)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_solve_mpc/100_iterations_soft", solve_mpc_iterations,
                               Weights::soft)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_solve_mpc/100_iterations_full_weights", solve_mpc_iterations,
                               Weights::full)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("warm_up_from_rest/plain", warm_up, false)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("warm_up_from_rest/polished", warm_up, true)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_polish", polish)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("warm_step/plain", warm_step, false)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("warm_step/polished", warm_step, true)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("closed_loop_from_rest/polished", closed_loop)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_compute_polish_factor", compute_polish_factor)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("vesk_compute_cache", compute_cache)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);

#if VESK_STAGE_CACHE
  benchmark::RegisterBenchmark("vesk_compute_stage_cache", compute_stage_cache)
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", minimum);
#endif
  // What the records cost, for comparing builds.
  benchmark::AddCustomContext("cache", VESK_STAGE_CACHE ? "per-stage" : "stationary");
  benchmark::AddCustomContext("cache_bytes", std::to_string(sizeof(VeskCache)));
  benchmark::AddCustomContext("workspace_bytes", std::to_string(sizeof(VeskWorkspace)));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
