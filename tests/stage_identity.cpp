// Writes the workspace, byte for byte in hex, after 18,000 iterations of
// vesk_solve_mpc on a fixed random problem. A per-stage build fills every
// stage with the stationary matrices (and the terminal linear cost with
// Pinf) first, so a per-stage build and a stationary one of the same shape,
// scalar and flags must write the same file: stage_identity_check.cmake
// builds the other kind and compares.
//
//   vesk_stage_identity <output file>

#include <cstdio>
#include <random>

#include "vesk.h"

namespace {

// Static: zero padding, so that the bytes compared are the fields' alone.
VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};

template <typename M>
void fill(M& m, std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> uniform(-scale, scale);
  for (int j = 0; j < m.cols(); ++j)
    for (int i = 0; i < m.rows(); ++i) m(i, j) = static_cast<VeskScalar>(uniform(rng));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  // A mildly unstable random model, bounds that bind, an initial state
  // partly outside its box, and a reference for states and inputs.
  std::mt19937 rng(2026);
  fill(work.Adyn, rng, 0.3 / STATE_DIM);
  work.Adyn.diagonal().array() += VeskScalar(1.02);
  fill(work.Bdyn, rng, 1.0);
  work.Q.setConstant(2);
  work.R.setConstant(VeskScalar(0.5));
  if (vesk_compute_cache(&solver, 1.5) != VESK_OK) {
    std::fprintf(stderr, "no cache for the test model\n");
    return 1;
  }
#if VESK_STAGE_CACHE
  for (VeskStage& stage : cache.stage) {
    stage.K = cache.Kinf;
    stage.Quu_inv = cache.Quu_inv;
    stage.AmBKt = cache.AmBKt;
    stage.Kt = cache.Kinf.transpose();
  }
  cache.terminal_linear = cache.Pinf;
  cache.QN = cache.Pinf;
  cache.QN.diagonal().array() -= cache.rho;
#endif
  work.input_min.setConstant(VeskScalar(-0.3));
  work.input_max.setConstant(VeskScalar(0.3));
  work.state_min.setConstant(-1);
  work.state_max.setConstant(1);
  fill(work.Xref, rng, 1.0);
  fill(work.Uref, rng, 0.2);
  settings.primal_tolerance = 0;  // never met: every iteration runs
  settings.dual_tolerance = 0;
  settings.check_interval = 1;
  settings.input_bounds_enabled = 1;
  settings.state_bounds_enabled = 1;
#if VESK_STAGE_CACHE
  settings.scaling = 0;  // the stationary build has neither
  settings.adaptive_rho_interval = 0;
#endif
  // 60 steps of 300 iterations, each from a new initial state, warm-started
  // with the shift.
  settings.max_iterations = 300;
  for (int step = 0; step < 60; ++step) {
    StateVector x0;
    fill(x0, rng, 1.5);
    work.x.col(0) = x0;
    vesk_solve_mpc(&solver);
    vesk_shift_warm_start(&work);
  }

  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&work);
  for (std::size_t b = 0; b < sizeof work; ++b)
    std::fprintf(out, "%02x%s", bytes[b], b % 32 == 31 ? "\n" : "");
  std::fprintf(out, "\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
