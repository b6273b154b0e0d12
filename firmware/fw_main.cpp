// Firmware: the closed loop on the chip, its lines through semihosting, then
// a few notes (lines starting with '#'): the stack the loop, a single solve
// and the cache computation took, the records' sizes, and SysTick counts for
// one cold solve, for 100 primal updates, for computing the LQR cache from
// the model, and for a loop of a known number of instructions. Under
// QEMU's -icount the counts measure instructions, and the known loop converts
// ticks into them; on real hardware they count cycles.
//
// Then a line per self-check, which the tests read:
//   # check <name>: passed
//   # check <name>: FAILED: <why>
//   # check <name>: SKIPPED: not applicable to this problem: <why>
// The last is for a check whose premise the problem lacks, and counts as
// passed. Exit status 0 when no check failed.

#include <cstdint>
#include <initializer_list>

#include "closed_loop.h"
#include "format_double.h"
#include "problem_data.h"
#include "semihosting.h"

#ifndef FIRMWARE_MAX_ITERATIONS
#define FIRMWARE_MAX_ITERATIONS CLOSED_LOOP_MAX_ITERATIONS
#endif

extern "C" void paint_stack();
extern "C" std::uint32_t stack_peak_bytes();

namespace {

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
VeskPolishFactor polish_factor;  // the polish's factorisation, computed at start-up

volatile std::uint32_t* const SYST_CSR = reinterpret_cast<volatile std::uint32_t*>(0xE000E010);
volatile std::uint32_t* const SYST_RVR = reinterpret_cast<volatile std::uint32_t*>(0xE000E014);
volatile std::uint32_t* const SYST_CVR = reinterpret_cast<volatile std::uint32_t*>(0xE000E018);
constexpr std::uint32_t SYSTICK_MASK = 0xFFFFFF;

void start_systick() {
  *SYST_RVR = SYSTICK_MASK;
  *SYST_CVR = 0;
  *SYST_CSR = 0x5;  // enabled, processor clock, no interrupt
}

// SysTick counts down; the difference of two readings, modulo 2^24.
std::uint32_t ticks_since(std::uint32_t start) { return (start - *SYST_CVR) & SYSTICK_MASK; }

// A loop of exactly 2 * CALIBRATION_ROUNDS instructions (subtract, branch).
constexpr std::uint32_t CALIBRATION_ROUNDS = 100000;
void known_instruction_loop() {
  std::uint32_t rounds = CALIBRATION_ROUNDS;
  __asm__ volatile(
      "1: subs %0, %0, #1\n\t"
      "bne 1b"
      : "+r"(rounds)
      :
      : "cc");
}

void note(const char* label, std::uint32_t value) {
  char number[FORMAT_DOUBLE_SIZE];
  format_double(static_cast<double>(value), number);
  semihosting_write("# ");
  semihosting_write(label);
  semihosting_write(number);
  semihosting_write("\n");
}

// Writes the pieces as one line, after "# check ".
void check_line(std::initializer_list<const char*> pieces) {
  semihosting_write("# check ");
  for (const char* piece : pieces) semihosting_write(piece);
  semihosting_write("\n");
}

// Some hard element of the state box at knot 1 excludes rest (x = 0), as a
// building's comfort band does: then a warm-up from rest may have no
// feasible point at all.
bool rest_outside_the_state_box() {
  for (int j = 0; j < STATE_DIM; ++j) {
    const bool hard = work.state_bound_weight(j) == 0;
    if (hard && (work.state_min(j, 1) > 0 || work.state_max(j, 1) < 0)) return true;
  }
  return false;
}

// The self-checks' lines; each returns how many failed. Not inlined, and
// with arguments in registers only, so that the frame every deep call sits
// on stays as it was (the README quotes the stack).
__attribute__((noinline)) int report_checks(int failures, int cache_code, int factor_code) {
  int failed_checks = 0;
  char number[FORMAT_DOUBLE_SIZE], budget[FORMAT_DOUBLE_SIZE];
  format_double(static_cast<double>(FIRMWARE_MAX_ITERATIONS), budget);
  // The capped image is built to fail, to show that its exit status gets
  // through the emulator; a problem whose every step converges within the
  // cap cannot show it.
  if (FIRMWARE_MAX_ITERATIONS < CLOSED_LOOP_MAX_ITERATIONS && failures == 0) {
    check_line(
        {"capped closed loop: SKIPPED: not applicable to this problem: every solve of its "
         "closed loop converged within ",
         budget,
         " iterations, so this run cannot show that a failing run's exit status gets "
         "through the emulator"});
  }
  if (failures == 0) {
    check_line({"closed loop: passed"});
  } else {
    ++failed_checks;
    format_double(static_cast<double>(failures), number);
    check_line({"closed loop: FAILED: ", number,
                " of its solves neither converged nor proved their step infeasible within ", budget,
                " iterations"});
  }
  if (cache_code == VESK_OK) {
    check_line({"cache computation: passed"});
  } else {
    ++failed_checks;
    check_line({"cache computation: FAILED: ", vesk_error_message(cache_code)});
  }
  if (factor_code == VESK_OK) {
    check_line({"polish factorisation: passed"});
  } else {
    ++failed_checks;
    check_line({"polish factorisation: FAILED: ", vesk_error_message(factor_code)});
  }
  return failed_checks;
}

__attribute__((noinline)) int report_polish_check(int polished, int repolished) {
  // A proof of infeasibility from rest is the right answer where rest lies
  // outside a hard box; anywhere else it is a fault.
  int failed_checks = 0;
  if (polished == VESK_INFEASIBLE && rest_outside_the_state_box()) {
    check_line(
        {"polished warm-up from rest: SKIPPED: not applicable to this problem: rest lies "
         "outside its hard state box and no input sequence brings the states inside "
         "(the solve proved it), so there is no optimum to polish"});
  } else if (polished != VESK_SOLVED) {
    ++failed_checks;
    check_line({"polished warm-up from rest: FAILED: ", vesk_solve_message(polished)});
  } else if (repolished != 0) {
    ++failed_checks;
    check_line(
        {"polished warm-up from rest: FAILED: vesk_polish refused the point the polished "
         "solve accepted"});
  } else {
    check_line({"polished warm-up from rest: passed"});
  }
  return failed_checks;
}

}  // namespace

extern "C" int firmware_main() {
  const int failures =
      run_closed_loop(&solver, &polish_factor, FIRMWARE_MAX_ITERATIONS, semihosting_write);
  note("stack peak bytes, closed loop and printing: ", stack_peak_bytes());
  note("workspace bytes: ", sizeof(VeskWorkspace));
  note("cache bytes: ", sizeof(VeskCache));

  start_systick();
  vesk_load_problem(&cache, &work);
  vesk_profile_settings(&settings);
#if VESK_STAGE_CACHE
  vesk_update_stage_cache(&solver);  // the defaults' scale
#endif
  vesk_load_reference_window(&work, 0);
  work.x.col(0) = work.Xref.col(0);
  paint_stack();
  std::uint32_t start = *SYST_CVR;
  vesk_solve_mpc(&solver);
  const std::uint32_t solve_ticks = ticks_since(start);
  note("stack peak bytes, one solve: ", stack_peak_bytes());
  note("systick ticks, cold solve: ", solve_ticks);
  note("iterations, cold solve: ", static_cast<std::uint32_t>(work.iteration));
  start = *SYST_CVR;
  for (int n = 0; n < 100; ++n) update_primal(&solver);
  note("systick ticks, 100 primal updates: ", ticks_since(start));
  // What a firmware that brings its own model pays at start-up; the result
  // must be accepted, or the run fails.
  paint_stack();
  start = *SYST_CVR;
  const int cache_code = vesk_compute_cache(&solver, cache.rho);
  note("systick ticks, cache computation: ", ticks_since(start));
  note("stack peak bytes, cache computation: ", stack_peak_bytes());
  // The exact finish: the warm-up from rest, polished, then one polish of
  // its own on the accepted point (the same set is accepted again).
  vesk_load_problem(&cache, &work);
  vesk_profile_settings(&settings);
#if VESK_STAGE_CACHE
  vesk_update_stage_cache(&solver);  // the defaults' scale
#endif
  settings.primal_tolerance = settings.dual_tolerance = VeskScalar(1e-6);
  settings.max_iterations = 20000;
  vesk_load_reference_window(&work, 0);
  work.x.col(0).setZero();
  paint_stack();
  start = *SYST_CVR;
  const int factor_code = vesk_compute_polish_factor(&solver, &polish_factor);
  note("systick ticks, polish factorisation: ", ticks_since(start));
  start = *SYST_CVR;
  const int polished = vesk_solve_mpc_polished(&solver, &polish_factor);
  note("systick ticks, polished warm-up from rest: ", ticks_since(start));
  note("iterations, polished warm-up from rest: ", static_cast<std::uint32_t>(work.iteration));
  note("polish solves, polished warm-up from rest: ",
       static_cast<std::uint32_t>(work.polish_solves));
  start = *SYST_CVR;
  const int repolished = vesk_polish(&solver, &polish_factor);
  note("systick ticks, one polish: ", ticks_since(start));
  note("stack peak bytes, polish: ", stack_peak_bytes());
  start = *SYST_CVR;
  known_instruction_loop();
  note("systick ticks, 200000 instructions: ", ticks_since(start));

  const int failed_checks =
      report_checks(failures, cache_code, factor_code) + report_polish_check(polished, repolished);
  return failed_checks == 0 ? 0 : 1;
}
