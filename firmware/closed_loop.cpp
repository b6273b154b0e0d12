#include "closed_loop.h"

#include "format_double.h"
#include "problem_data.h"

namespace {

// Appends text at *end; the caller's line buffer is large enough.
void append(char*& end, const char* text) {
  while (*text != '\0') *end++ = *text++;
  *end = '\0';
}

void append_int(char*& end, int value) {
  char reversed[12];
  int count = 0;
  const bool negative = value < 0;
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *end++ = '-';
  while (count > 0) *end++ = reversed[--count];
  *end = '\0';
}

}  // namespace

int run_closed_loop(VeskSolver* solver, int max_iterations, void (*write)(const char* text)) {
  VeskWorkspace& work = *solver->work;
  vesk_load_problem(solver->cache, &work);
  vesk_default_settings(solver->settings);
  solver->settings->max_iterations = max_iterations;
#if VESK_STAGE_CACHE
  // The defaults' scale; their adaptive penalty then rewrites this cache.
  if (vesk_update_stage_cache(solver) != VESK_OK) return CLOSED_LOOP_STEPS;
#endif
  if (vesk_load_reference_window(&work, 0) != VESK_OK) return CLOSED_LOOP_STEPS;
  StateVector x_current = work.Xref.col(0);
  work.x.col(0) = x_current;
  if (vesk_check_problem(solver) != VESK_OK) return CLOSED_LOOP_STEPS;

  int failures = 0;
  for (int i = 0; i < CLOSED_LOOP_STEPS; ++i) {
    work.x.col(0) = x_current;
    const int solved = vesk_load_reference_window(&work, i) == VESK_OK
                           ? vesk_solve_mpc(solver)
                           : -VESK_ERROR_REFERENCE_WINDOW;
    // A proof of infeasibility is an answer about the plant's state, not a
    // fault of the solve; its iterate's u may lie outside the input box, so
    // the plant gets the clipped command instead.
    if (solved != VESK_SOLVED && solved != VESK_INFEASIBLE) ++failures;
    InputVector input = work.u.col(0);
    if (solved == VESK_INFEASIBLE) vesk_first_input(solver, input.data());

    char line[32 + INPUT_DIM * FORMAT_DOUBLE_SIZE];
    char* end = line;
    if (solved == VESK_INFEASIBLE) {
      append(end, "# step ");
      append_int(end, i);
      append(end, " infeasible: the command is applied\n");
      write(line);
      end = line;
    }
    append(end, "step ");
    append_int(end, i);
    append(end, " iterations ");
    append_int(end, work.iteration);
    append(end, " u");
    for (int a = 0; a < INPUT_DIM; ++a) {
      append(end, " ");
      end += format_double(input(a), end);
    }
    append(end, "\n");
    write(line);

    StateVector x_next;
    x_next.noalias() = work.Adyn.lazyProduct(x_current) + work.Bdyn.lazyProduct(input);
    x_current = x_next;
  }
  return failures;
}
