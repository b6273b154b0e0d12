// libFuzzer target: the build's problem, patched from the input, through the
// problem check, the cache computation, each phase, the polish and a short
// solve, plain and polished.
//
// Input: three header bytes, then patches of 11 bytes each.
//   byte 0  bit 0: state bounds on, bit 1: input bounds on,
//           bit 2: compute the cache from the patched model before solving
//   byte 1  max_iterations, as a signed byte modulo 32 (a small budget)
//   byte 2  check_interval, as a signed byte
//   patch   field (1 byte, modulo FIELDS), element (2 bytes, little-endian,
//           modulo the field's size), value (8 bytes, the double's bits)
// The fields, in order: primal_tolerance, dual_tolerance, rho, the cache's
// four matrices, then every matrix of the workspace as VeskWorkspace lists
// them (x, u, ..., Xref, Uref), then the affine term. make_seeds.py writes
// the seed corpus.
//
// What must hold for every input, beyond no sanitizer report:
//   - the check returns a known code, and passes only the weights of a
//     convex QP (Q >= 0, R > 0);
//   - a refused cache computation returns a known code, an accepted one a
//     finite cache from such weights;
//   - the solve refuses exactly the constant-time faults the check reports
//     first, with their negative code; otherwise it returns 0 or 1;
//   - a return of 0 means status 1 and four finite residuals strictly below
//     their tolerances;
//   - the polish's factorisation returns a known code;
//   - a refused polish changes nothing, to the byte; an accepted one, alone
//     or at the end of a polished solve, leaves a finite point that passes
//     tests/polish_check.h: a trajectory of the model (x the rollout of u)
//     and a KKT point of the QP (boxes, complementarity, the multipliers'
//     signs, stationarity);
//   - the polished solve ends exactly where the plain one does unless it
//     says it accepted a polish (polished 1), since a refused one changes
//     nothing.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "polish_check.h"
#include "problem_data.h"
#include "vesk.h"

namespace {

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
// Kept from input to input: a refused computation leaves the previous
// input's factorisation, which the polish must then refuse as stale.
VeskPolishFactor factor;

struct Field {
  double* data;
  int size;
};

template <typename M>
Field field(M& m) {
  return {m.data(), static_cast<int>(m.size())};
}

#define VESK_FUZZ_WORKSPACE_FIELDS(X)                                                              \
  X(x)                                                                                             \
  X(u)                                                                                             \
  X(q)                                                                                             \
  X(r) X(p) X(d) X(state_slack) X(state_slack_new) X(input_slack) X(input_slack_new) X(state_dual) \
      X(input_dual) X(Q) X(R) X(Adyn) X(Bdyn) X(input_min) X(input_max) X(state_min) X(state_max)  \
          X(Xref) X(Uref) X(affine_term)

#define VESK_FUZZ_FIELD(name) field(work.name),
const Field FIELDS[] = {{&settings.primal_tolerance, 1},
                        {&settings.dual_tolerance, 1},
                        {&cache.rho, 1},
                        field(cache.Kinf),
                        field(cache.Pinf),
                        field(cache.Quu_inv),
                        field(cache.AmBKt),
                        VESK_FUZZ_WORKSPACE_FIELDS(VESK_FUZZ_FIELD)};
#undef VESK_FUZZ_FIELD
constexpr int FIELD_COUNT = sizeof(FIELDS) / sizeof(FIELDS[0]);

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_solver: %s\n", what);
    std::abort();
  }
}

bool known(int code) {
  return code >= VESK_OK && code <= VESK_ERROR_LAST &&
         std::strcmp(vesk_error_message(code), "unknown error code") != 0;
}

bool constant_time(int code) {
  return code == VESK_ERROR_NULL_POINTER || code == VESK_ERROR_MISALIGNED ||
         code == VESK_ERROR_RHO || code == VESK_ERROR_TOLERANCE ||
         code == VESK_ERROR_BOUND_SCALE;  // a knot's penalty, with the per-stage cache
}

void load(const std::uint8_t* data, std::size_t size) {
  vesk_load_problem(&cache, &work);
  vesk_profile_settings(&settings);
#if VESK_STAGE_CACHE
  // The solves compared here must share one cache and one rho.
  settings.scaling = 0;
  settings.adaptive_rho_interval = 0;
#endif
  vesk_load_reference_window(&work, 0);
  work.x.col(0) = work.Xref.col(0);
  if (size < 3) return;
  settings.state_bounds_enabled = data[0] & 1;
  settings.input_bounds_enabled = (data[0] >> 1) & 1;
  settings.max_iterations = static_cast<std::int8_t>(data[1]) % 32;
  settings.check_interval = static_cast<std::int8_t>(data[2]);
  for (std::size_t at = 3; at + 11 <= size; at += 11) {
    const Field& target = FIELDS[data[at] % FIELD_COUNT];
    const int element = (data[at + 1] | data[at + 2] << 8) % target.size;
    std::memcpy(&target.data[element], &data[at + 3], sizeof(double));
  }
}

bool convex_weights() { return (work.Q.array() >= 0).all() && (work.R.array() > 0).all(); }

void require_kkt_point(const char* what) {
  const bool finite = work.x.allFinite() && work.u.allFinite() && work.state_slack.allFinite() &&
                      work.input_slack.allFinite() && work.state_dual.allFinite() &&
                      work.input_dual.allFinite();
  if (!finite) std::fprintf(stderr, "fuzz_solver: %s is not finite\n", what);
  const PolishCheck check = check_polished_point(solver);
  if (check.failure != nullptr) {
    std::fprintf(stderr, "fuzz_solver: %s: %s at knot %d, element %d (inputs, then states)\n", what,
                 check.failure, check.k, check.element);
  }
  if (!finite || check.failure != nullptr) std::abort();
}

bool same_bits(const void* a, const void* b, std::size_t bytes) {
  return std::memcmp(a, b, bytes) == 0;
}

// Field by field, to the bit; padding is not compared.
bool same_workspace(const VeskWorkspace& a, const VeskWorkspace& b) {
#define VESK_FUZZ_SAME(name) \
  &&same_bits(a.name.data(), b.name.data(), sizeof(double) * std::size_t(a.name.size()))
  return same_bits(&a.state_primal_residual, &b.state_primal_residual, sizeof(double)) &&
         same_bits(&a.input_primal_residual, &b.input_primal_residual, sizeof(double)) &&
         same_bits(&a.state_dual_residual, &b.state_dual_residual, sizeof(double)) &&
         same_bits(&a.input_dual_residual, &b.input_dual_residual, sizeof(double)) &&
         a.status == b.status && a.iteration == b.iteration &&
         a.polished == b.polished VESK_FUZZ_WORKSPACE_FIELDS(VESK_FUZZ_SAME);
#undef VESK_FUZZ_SAME
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  load(data, size);

  const int check = vesk_check_problem(&solver);
  require(known(check), "the check returned an unknown code");
  require(check != VESK_OK || convex_weights(), "the check passed weights of a non-convex QP");

  if (size >= 1 && (data[0] & 4) != 0) {
    const int computed = vesk_compute_cache(&solver, cache.rho);
    require(known(computed), "the cache computation returned an unknown code");
    if (computed == VESK_OK) {
      require(cache.Kinf.allFinite() && cache.Pinf.allFinite() && cache.Quu_inv.allFinite() &&
                  cache.AmBKt.allFinite(),
              "an accepted cache is not finite");
      require(convex_weights(), "a cache was computed for weights of a non-convex QP");
    }
  }

  const int factored = vesk_compute_polish_factor(&solver, &factor);
  require(known(factored), "the polish's factorisation returned an unknown code");
  require(factored != VESK_OK || factor.stage[0].K.allFinite(),
          "an accepted polish factorisation is not finite");

  // Each phase once, on a copy, whatever the data.
  static VeskWorkspace saved;
  saved = work;
  update_linear_cost(&solver);
  update_primal(&solver);
  update_slack(&solver);
  update_dual(&solver);
  work = saved;

  // The polish on the data as it stands, on a copy.
  static unsigned char bytes[sizeof work];
  std::memcpy(bytes, &work, sizeof work);
  if (vesk_polish(&solver, &factor) == 0) {
    require_kkt_point("an accepted polish");
  } else {
    require(std::memcmp(bytes, &work, sizeof work) == 0, "a refused polish changed the workspace");
  }
  work = saved;

  const int before_solve = vesk_check_problem(&solver);
  const int result = vesk_solve_mpc(&solver);
  static VeskWorkspace plain;
  plain = work;
  work = saved;
  const int polished = vesk_solve_mpc_polished(&solver, &factor);
  if (constant_time(before_solve)) {
    require(result == -before_solve, "the solve ran past a fault it checks itself");
    require(polished == -before_solve, "the polished solve ran past a fault it checks itself");
    return 0;
  }
  if (work.polished == 0) {
    require(same_workspace(work, plain) && polished == result,
            "the polished solve left the plain one's path without accepting a polish");
  } else {
    require(polished == 0 && work.status == STATUS_CONVERGED,
            "the polished solve said it polished but did not converge");
    require_kkt_point("a polished solve");
  }

  work = plain;
  require(result == 0 || result == 1 || result == 2, "the solve returned neither 0, 1 nor 2");
  if (result == 0) {
    require(work.status == STATUS_CONVERGED, "converged without status 1");
    const double residuals[] = {work.state_primal_residual, work.input_primal_residual};
    for (double r : residuals) {
      require(std::isfinite(r) && r < settings.primal_tolerance, "a primal residual fails");
    }
    const double duals[] = {work.state_dual_residual, work.input_dual_residual};
    for (double r : duals) {
      require(std::isfinite(r) && r < settings.dual_tolerance, "a dual residual fails");
    }
  } else if (result == 2) {
    // A proof of infeasibility leaves a clean warm start for the next step.
    require(work.status == STATUS_INFEASIBLE, "infeasible without status 2");
    require(work.state_dual.isZero(0) && work.input_dual.isZero(0) &&
                work.state_slack.isZero(0) && work.state_slack_new.isZero(0),
            "infeasible with duals or state slacks left");
  } else {
    require(work.status == STATUS_IN_PROGRESS, "not converged without status 11");
  }
  return 0;
}
