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
  // Negating as unsigned keeps the lowest int defined: -2147483648 becomes 2147483648.
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *end++ = '-';
  while (count > 0) *end++ = reversed[--count];
  *end = '\0';
}

// "# step <i> <text>\n"
void note_step(void (*write)(const char* text), int i, const char* text) {
  char line[24];
  char* end = line;
  append(end, "# step ");
  append_int(end, i);
  append(end, " ");
  write(line);
  write(text);
  write("\n");
}

}  // namespace

int run_closed_loop(VeskSolver* solver, VeskPolishFactor* factor, int max_iterations,
                    void (*write)(const char* text)) {
  VeskWorkspace& work = *solver->work;
  vesk_load_problem(solver->cache, &work);
  vesk_default_settings(solver->settings);
  solver->settings->max_iterations = max_iterations;
  const int setup = vesk_load_reference_window(&work, 0) == VESK_OK ? vesk_setup(solver, factor)
                                                                    : VESK_ERROR_REFERENCE_WINDOW;
  if (setup != VESK_OK) {
    write("# setup refused: ");
    write(vesk_error_message(setup));
    write("\n");
    return CLOSED_LOOP_STEPS;
  }
  StateVector x_current = Eigen::Map<const StateVector>(initial_state_data);

  int failures = 0;
  for (int i = 0; i < CLOSED_LOOP_STEPS; ++i) {
    work.x.col(0) = x_current;
    const int solved = vesk_load_reference_window(&work, i) == VESK_OK
                           ? vesk_solve_mpc_polished(solver, factor)
                           : -VESK_ERROR_REFERENCE_WINDOW;
    // A proof of infeasibility is an answer about the plant's state, not a
    // fault of the solve.
    if (solved != VESK_SOLVED && solved != VESK_INFEASIBLE) ++failures;
    if (solved == VESK_SOLVED && work.polished == 0) {
      note_step(write, i, "converged, not polished: the polish refused every set it tried");
    } else if (solved != VESK_SOLVED) {
      note_step(write, i, vesk_solve_message(solved));
    }
    // Inside the input box whatever the solve returned; with rate limits the
    // solve's input is the change, and the plant's input is printed.
    InputVector change;
    vesk_first_input(solver, change.data());
    const InputVector command = plant_command(work, x_current, change);

    char line[32 + INPUT_DIM * FORMAT_DOUBLE_SIZE];
    char* end = line;
    append(end, "step ");
    append_int(end, i);
    append(end, " iterations ");
    append_int(end, work.iteration);
    append(end, " u");
    for (int a = 0; a < INPUT_DIM; ++a) {
      append(end, " ");
      end += format_double(command(a), end);
    }
    append(end, "\n");
    write(line);

    // The plant gets the command and the step's disturbance.
    const InputVector applied =
        command + Eigen::Map<const InputVector>(input_disturbance_data + i * INPUT_DIM);
    x_current = plant_step(work, x_current, command, applied);
    vesk_shift_warm_start(&work);
  }
  return failures;
}
