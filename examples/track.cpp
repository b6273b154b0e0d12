// Closed-loop tracking of the whole reference of the build's problem, as the
// recommended controller runs it: the default settings, vesk_setup, the
// polished solve and the shifted warm start (options turn each off).
// `vesk_track --help` describes every option (the text is HELP below).
//
// Each step writes the plant state into x[:,0] and the reference window
// into Xref (the last row held past the end), solves, applies the command
// (input_slack_new[:,0], inside the input bounds even when the budget runs
// out), adds the disturbances if any, and advances the plant with the
// solver's own model. The CSV of a run starts with one comment line holding
// the problem's labels as JSON, for tools/plot_track.py.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "problem_data.h"
#include "vesk.h"

namespace {

constexpr int STEPS = REF_LENGTH;  // one step per reference row
constexpr int MAX_STEPS = 100000;  // --steps and disturbance rows; the per-step records are static
constexpr std::size_t MAX_LINE = 65536;  // bytes in a line of a disturbance file
constexpr int DEFAULT_BUDGET = VESK_DEFAULT_MAX_ITERATIONS;
constexpr int UNLIMITED = 100000;  // "unlimited" in a sweep: far beyond any step seen
// The unlimited entry must stay last: sweep divides every cost by that of the last run.
constexpr int SWEEP_BUDGETS[] = {5, 10, 25, 50, 100, 200, UNLIMITED};

// These records are shared by the whole program: load fills them, check_problem and run_loop work
// on them through the solver's pointers, and main still reads settings and the cache's rho after
// the loop.
VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
VeskPolishFactor polish_factor;  // computed once per run, when polishing
ReferenceTable Xref_total;

// A disturbance file: per row, one value for each of its columns; a column
// is input `index` (added to the command the plant receives) or state
// `index` (added to the state the plant reaches).
struct DisturbanceFile {
  struct Column {
    bool input;
    int index;
  };
  std::vector<Column> columns;
  std::vector<double> values;  // row-major, columns.size() a row
  int rows = 0;
};

struct Options {
  bool from_rest = false;
  bool x0_given = false;
  StateVector x0;
  double disturbance = 0.0;  // amplitude of the uniform input disturbance
  const char* disturbance_path = nullptr;
  DisturbanceFile disturbance_file;
  std::uint64_t seed = 1;
  int steps = STEPS;
  bool shift = true;
  bool polish = true;
  int budget = DEFAULT_BUDGET;
  bool budget_given = false;  // steps may then stop at the budget by design
  double tolerance = VESK_DEFAULT_TOLERANCE;
  int every = 10;
  const char* csv_path = nullptr;
  const char* sweep_path = nullptr;
  // Per-stage build only: -1 keeps vesk_default_settings' choice.
  int scaling = -1;
  int adaptive_rho_interval = -1;
  double rho = 0.0;           // 0: the problem's own
  bool weight_given = false;  // else the problem's own state_bound_weight
  StateVector state_bound_weight;
};

struct LoopResult {
  int converged = 0;
  int infeasible = 0;  // steps the solve proved to have no input that keeps the hard boxes
  int worst_iterations = 0;
  int median_iterations = 0;
  double worst_micros = 0.0;
  double median_micros = 0.0;
  double cost = 0.0;
  double worst_error = 0.0;
  StateVector final_state;
  // The polish's counters, summed over the steps, and the most solves of
  // one step.
  int polish_tries = 0, polish_solves = 0, polish_refusals = 0, worst_polish_solves = 0;
};

constexpr const char* SYNOPSIS =
    "usage: %s [--from-rest | --x0 V1,V2,...] [--steps N] [--budget N]\n"
    "       [--shift | --no-shift] [--polish | --no-polish] [--tolerance T]\n"
    "       [--disturbance A] [--seed N] [--disturbance-file FILE]\n"
    "       [--every N] [--csv FILE | --sweep FILE]\n"
    "       [--scaling | --no-scaling] [--adaptive-rho N] [--rho R]\n"
    "       [--state-bound-weight W]\n";

constexpr const char* HELP =
    "Runs the build's problem in closed loop as the recommended controller\n"
    "does (vesk_default_settings, vesk_setup, the polished solve, the shifted\n"
    "warm start, vesk_first_input's command, the problem's initial state and\n"
    "input disturbance), and prints every Nth step and a summary: steps\n"
    "converged, iterations, solve time, the tracking cost (the sum over the\n"
    "steps of (x - xref)' Q (x - xref) + (u - uref)' R (u - uref)) and the\n"
    "tracking error (the Euclidean norm of state minus reference).\n"
    "\n"
    "  --help           print this text and exit\n"
    "  --from-rest      start at the zero state (default: the problem's initial\n"
    "                   state, the reference's first row unless its file says)\n"
    "  --x0 V1,V2,...   start at this state: one number per state, comma-separated\n"
    "  --steps N        simulate N steps (default: one per reference row); the\n"
    "                   windows that reach past the end of the reference repeat\n"
    "                   its last row\n"
    "  --budget N       at most N iterations a step (default 10000); a step that\n"
    "                   stops at its budget still applies its command\n"
    "  --shift          move the slacks and duals one knot forward between steps\n"
    "                   (the default)\n"
    "  --no-shift       keep them as they are\n"
    "  --polish         solve with the exact finish (vesk_solve_mpc_polished;\n"
    "                   the default)\n"
    "  --no-polish      iterate only (vesk_solve_mpc)\n"
    "  --tolerance T    primal and dual tolerance (default 1e-6; 1e-4 in float)\n"
    "  --disturbance A  add a uniform disturbance in [-A, A] to every input the\n"
    "                   plant receives, drawn afresh each step (default 0)\n"
    "  --seed N         seed of the disturbance (default 1); the same seed gives\n"
    "                   the same run\n"
    "  --disturbance-file FILE  disturbances from a CSV file: a header naming\n"
    "                   its columns, each u<i> (added to input i as the plant\n"
    "                   receives it) or x<i> (added to state i as the plant\n"
    "                   reaches it), then one row per step from step 0, one\n"
    "                   number per column; lines that start with # are\n"
    "                   comments; steps past the last row get none from the\n"
    "                   file; added to --disturbance when both are given\n"
    "  --every N        print every Nth step (default 10)\n"
    "  --csv FILE       write one row per step: step, iterations, converged,\n"
    "                   state, command, state and input reference, state and\n"
    "                   input bounds; tools/plot_track.py plots it\n"
    "  --sweep FILE     run the loop at budgets 5, 10, 25, 50, 100, 200 and\n"
    "                   unlimited and write one row per budget\n"
    "                   (tools/plot_budget.gp plots it)\n"
    "  --state-bound-weight W soft state bounds: leaving the box costs W per unit,\n"
    "                   W one number for every state or W1,W2,... one per state\n"
    "                   (0: a hard box; default: the problem's own, hard unless\n"
    "                   its file gives a weight)\n"
    "  --scaling        solve in units scaled by the bounds' half-ranges\n"
    "  --no-scaling     solve in the problem's own units\n"
    "  --adaptive-rho N let the solve move rho every N iterations (0: never)\n"
    "  --rho R          start from rho R instead of the problem's; the QP stays\n"
    "                   the problem's (the last three: per-stage builds only;\n"
    "                   without them, vesk_default_settings decides)\n"
    "\n"
    "A step whose hard state bounds no input can keep is proved infeasible: it\n"
    "prints \"infeasible\" where the others print yes or no, still applies its\n"
    "command (inside the input bounds) and counts as not converged.\n"
    "\n"
    "Exit status: 0 when every step converged, or with --budget when the loop\n"
    "ran (a sweep: when it was written); 1 otherwise or on a write error; 2 on\n"
    "bad arguments, a disturbance file included.\n";

// Returns the exit status for bad arguments, so that main can report and leave in one statement.
int usage(const char* program) {
  std::fprintf(stderr, SYNOPSIS, program);
  std::fprintf(stderr, "%s --help describes every option\n", program);
  return 2;
}

// Step i's windows: reference rows i, i+1, ..., each past the end replaced
// by the last row, so that the loop runs the whole reference and a window
// near the end aims at where the reference stops.
void load_window(int i) {
  for (int k = 0; k < HORIZON; ++k) {
    const int row = std::min(i + k, REF_LENGTH - 1);
    work.Xref.col(k) = Xref_total.col(row);
    if (k + 1 < HORIZON) {
      for (int a = 0; a < INPUT_DIM; ++a) work.Uref(a, k) = Uref_data[row * INPUT_DIM + a];
    }
  }
}

// Reorders the values in place, and count must be at least 1. For an even count it returns the
// upper of the two middle values: 1, 2, 3, 4 gives index 2 and so 3.
template <typename T>
T median(T* values, int count) {
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

// A positive whole number, all of the text.
bool parse_count(const char* text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Refuses text with no number, trailing characters such as in "12a", and values out of range.
  // The upper limit also keeps the cast to int from overflowing. On failure `out` keeps its old
  // value.
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 100000000) return false;
  out = static_cast<int>(value);
  return true;
}

// Accepts positive numbers below 1e30. The comparisons also refuse NaN, and an infinity fails the
// upper limit. `out` is written even when the text is refused, so a caller must not use it after
// false. --rho is read by this function too.
bool parse_tolerance(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out > 0.0 && out < 1e30;
}

// Like parse_tolerance, but zero is accepted, because an amplitude of zero means no disturbance.
bool parse_amplitude(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0.0 && out < 1e30;
}

bool parse_seed(const char* text, std::uint64_t& out) {
  if (*text < '0' || *text > '9') return false;  // strtoull would take "-1"
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for one of this call.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = value;
  return true;
}

// Exactly STATE_DIM finite numbers, comma-separated.
bool parse_state(const char* text, StateVector& out) {
  const char* at = text;
  for (int i = 0; i < STATE_DIM; ++i) {
    char* end = nullptr;
    const double value = std::strtod(at, &end);
    // strtod reads "nan" and "inf" as numbers, so they have to be refused separately.
    if (end == at || !std::isfinite(value)) return false;
    out(i) = static_cast<VeskScalar>(value);
    // The separator check also enforces the count. With three states, "1,2" fails because the text
    // ends where a comma is due, and "1,2,3,4" fails because a comma stands where the text should
    // end. A refused text may leave the first entries of `out` written.
    const char expected = i + 1 < STATE_DIM ? ',' : '\0';
    if (*end != expected) return false;
    at = end + 1;
  }
  return true;
}

// One finite number not below zero for every state, or STATE_DIM of them,
// comma-separated.
bool parse_weight(const char* text, StateVector& out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end != text && *end == '\0') {
    out.setConstant(static_cast<VeskScalar>(value));
  } else if (!parse_state(text, out)) {
    return false;
  }
  // Judged as stored: a weight beyond float's range is an infinity there.
  return (out.array() >= VeskScalar(0)).all() && out.allFinite();
}

// A file's text fit for a message: printable ASCII as it is, other bytes
// as \xNN, at most 40 bytes of it.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out + (text.size() > 40 ? "...'" : "'");
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(trimmed(line.substr(start, comma - start)));
  out.push_back(trimmed(line.substr(start)));
  return out;
}

std::string column_name(const DisturbanceFile::Column& column) {
  return (column.input ? "u" : "x") + std::to_string(column.index);
}

// "u<i>" or "x<i>", i written without leading zeros and inside the problem.
bool parse_column(const std::string& name, DisturbanceFile::Column& column) {
  if (name.size() < 2 || name.size() > 7 || (name[0] != 'u' && name[0] != 'x')) return false;
  const std::string digits = name.substr(1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  column.input = name[0] == 'u';
  column.index = std::atoi(digits.c_str());
  return column.index < (column.input ? INPUT_DIM : STATE_DIM);
}

// Reads the rest of a disturbance file from `in`. A fault is the line it is
// on (0: the file as a whole) and a sentence; "" when the file is good.
std::string parse_disturbances(std::FILE* in, DisturbanceFile& out, int& line_number) {
  out = DisturbanceFile();
  bool header_seen = false;
  std::string line;
  line_number = 0;
  for (;;) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(in)) != EOF && c != '\n') {
      any = true;
      if (c == '\0') {
        line_number += 1;
        return "the line holds a NUL byte";
      }
      if (line.size() == MAX_LINE) {
        line_number += 1;
        return "the line is longer than " + std::to_string(MAX_LINE) + " bytes";
      }
      line += static_cast<char>(c);
    }
    if (std::ferror(in)) return std::string("cannot be read: ") + std::strerror(errno);
    if (c == EOF && !any) break;
    line_number += 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows
    if (line_number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line[0] == '#') continue;
    if (trimmed(line).empty())
      return "the line is blank; every line is the header, a row or a # comment";
    const std::vector<std::string> values = fields(line);
    if (!header_seen) {
      for (const std::string& name : values) {
        DisturbanceFile::Column column;
        if (!parse_column(name, column)) {
          return "column " + quoted(name) + " is neither an input u0..u" +
                 std::to_string(INPUT_DIM - 1) + " nor a state x0..x" +
                 std::to_string(STATE_DIM - 1);
        }
        for (const auto& seen : out.columns) {
          if (seen.input == column.input && seen.index == column.index)
            return "column " + name + " is named twice";
        }
        out.columns.push_back(column);
      }
      header_seen = true;
      continue;
    }
    if (values.size() != out.columns.size()) {
      const std::size_t named = out.columns.size();
      return std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") +
             "; the header names " + std::to_string(named) + (named == 1 ? " column" : " columns");
    }
    if (out.rows == MAX_STEPS) {
      return "more than " + std::to_string(MAX_STEPS) + " rows, the most steps a run has";
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
      const std::string name = column_name(out.columns[k]);
      if (values[k].empty()) return "column " + name + " is empty";
      char* end = nullptr;
      const double value = std::strtod(values[k].c_str(), &end);
      if (*end != '\0' || !std::isfinite(value))
        return "column " + name + ": " + quoted(values[k]) + " is not a finite number";
      out.values.push_back(value);
    }
    out.rows += 1;
  }
  if (!header_seen) {
    line_number = 0;
    return "no header line naming the columns (u0..u" + std::to_string(INPUT_DIM - 1) + ", x0..x" +
           std::to_string(STATE_DIM - 1) + ")";
  }
  if (out.rows == 0) {
    line_number = 0;
    return "no rows after the header";
  }
  return "";
}

// The file at `path` into `out`, or a message naming the file (and the line)
// and false. Only a regular file or a pipe is read: a directory or a device
// is not a table of disturbances.
bool read_disturbance_file(const char* path, DisturbanceFile& out, const char* program) {
  std::FILE* in = std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "%s: disturbance file %s: %s\n", program, path, std::strerror(errno));
    return false;
  }
  struct stat info;
  std::string fault;
  int line = 0;
  if (fstat(fileno(in), &info) != 0) {
    fault = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    fault = "not a regular file";
  } else {
    fault = parse_disturbances(in, out, line);
  }
  std::fclose(in);
  if (fault.empty()) return true;
  if (line > 0) {
    std::fprintf(stderr, "%s: disturbance file %s, line %d: %s\n", program, path, line,
                 fault.c_str());
  } else {
    std::fprintf(stderr, "%s: disturbance file %s: %s\n", program, path, fault.c_str());
  }
  return false;
}

StateVector start_state(const Options& options) {
  if (options.x0_given) return options.x0;
  return options.from_rest ? StateVector::Zero().eval()
                           : Eigen::Map<const StateVector>(initial_state_data).eval();
}

// JSON text of a label: a quote or a backslash may be in it, and the
// problem's name may hold control characters, which the generator refuses
// only in the state and input names.
void write_json_string(FILE* out, const char* text) {
  std::fputc('"', out);
  for (const char* c = text; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f) {
      std::fprintf(out, "\\u%04x", byte);
      continue;
    }
    if (*c == '"' || *c == '\\') std::fputc('\\', out);
    std::fputc(*c, out);
  }
  std::fputc('"', out);
}

void write_csv_header(FILE* csv) {
  std::fprintf(csv, "# {\"problem\": ");
  write_json_string(csv, VESK_PROBLEM_NAME);
  std::fprintf(csv, ", \"name\": ");
  write_json_string(csv, problem_title_data);
  // dt as its shortest decimal that reads back the same: 0.05, not 0.05000...3.
  char dt[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(dt, sizeof dt, "%.*g", digits, dt_value);
    if (std::strtod(dt, nullptr) == dt_value) break;
  }
  std::fprintf(csv, ", \"dt\": %s, \"state_names\": [", dt);
  for (int i = 0; i < STATE_DIM; ++i) {
    if (i > 0) std::fprintf(csv, ", ");
    write_json_string(csv, state_names_data[i]);
  }
  std::fprintf(csv, "], \"input_names\": [");
  for (int i = 0; i < INPUT_DIM; ++i) {
    if (i > 0) std::fprintf(csv, ", ");
    write_json_string(csv, input_names_data[i]);
  }
  std::fprintf(csv, "]}\n");
  std::fprintf(csv, "step,iterations,converged");
  const struct {
    const char* stem;
    int count;
  } groups[] = {{"x", STATE_DIM},     {"u", INPUT_DIM},     {"xref", STATE_DIM},
                {"uref", INPUT_DIM},  {"x_min", STATE_DIM}, {"x_max", STATE_DIM},
                {"u_min", INPUT_DIM}, {"u_max", INPUT_DIM}};
  for (const auto& group : groups)
    for (int i = 0; i < group.count; ++i) std::fprintf(csv, ",%s%d", group.stem, i);
  std::fprintf(csv, "\n");
}

// Each value brings its own leading comma, so a row must already have begun with another field.
// Seventeen digits let a reader recover the exact double.
template <typename Vector>
void write_values(FILE* csv, const Vector& v) {
  for (Eigen::Index r = 0; r < v.size(); ++r) std::fprintf(csv, ",%.17g", double(v(r)));
}

// Runs the closed loop once from the loaded problem; prints every `every`th
// step when `every` is positive and writes the CSV when `csv` is given.
// The records as the loop starts them: the problem, vesk_default_settings
// with the options' changes, and vesk_setup (with the per-stage cache the
// stages for the settings' scale and the rho asked for; the polish's
// factorisation when polishing). VESK_OK or the setup's code.
int load(const Options& options) {
  vesk_load_problem(&cache, &work);
  if (options.weight_given) work.state_bound_weight = options.state_bound_weight;
  vesk_default_settings(&settings);
  settings.primal_tolerance = static_cast<VeskScalar>(options.tolerance);
  settings.dual_tolerance = static_cast<VeskScalar>(options.tolerance);
#if VESK_STAGE_CACHE
  if (options.scaling >= 0) settings.scaling = options.scaling;
  if (options.adaptive_rho_interval >= 0) {
    settings.adaptive_rho_interval = options.adaptive_rho_interval;
  }
  if (options.rho > 0.0) cache.rho = static_cast<VeskScalar>(options.rho);
#endif
  return vesk_setup(&solver, options.polish ? &polish_factor : nullptr);
}

LoopResult run_loop(const Options& options, int budget, int every, FILE* csv) {
  load(options);  // main has seen the setup succeed
  settings.max_iterations = budget;
  StateVector x_current = start_state(options);
  // Drawn the same way on every platform: 53 bits of the generator's output
  // scaled into [0, 1), not a library distribution, whose algorithm varies.
  std::mt19937_64 random(options.seed);
  const int steps = options.steps;

  static int iterations[MAX_STEPS];
  static double micros[MAX_STEPS];
  LoopResult result;
  if (every > 0) {
    std::printf("%5s %10s %9s %12s %14s\n", "step", "iterations", "converged", "solve [us]",
                "error");
  }
  for (int i = 0; i < steps; ++i) {
    work.x.col(0) = x_current;
    load_window(i);
    const auto start = std::chrono::steady_clock::now();
    const int status =
        options.polish ? vesk_solve_mpc_polished(&solver, &polish_factor) : vesk_solve_mpc(&solver);
    const auto end = std::chrono::steady_clock::now();
    InputVector change;
    vesk_first_input(&solver, change.data());
    // The plant's input: with rate limits u_prev + du, else the command.
    const InputVector command = plant_command(work, x_current, change);
    iterations[i] = work.iteration;
    result.polish_tries += work.polish_tries;
    result.polish_solves += work.polish_solves;
    result.polish_refusals += work.polish_refusals;
    result.worst_polish_solves = std::max(result.worst_polish_solves, int(work.polish_solves));
    micros[i] = std::chrono::duration<double, std::micro>(end - start).count();
    result.converged += status == 0 ? 1 : 0;
    result.infeasible += status == VESK_INFEASIBLE ? 1 : 0;

    const StateVector error = x_current - work.Xref.col(0);
    // The cost the QP weighs: with rate limits the change of input is its
    // input, and the previous input part of its state.
    const InputVector input_error = change - work.Uref.col(0);
    result.cost += static_cast<double>(error.dot(work.Q.asDiagonal() * error) +
                                       input_error.dot(work.R.asDiagonal() * input_error));
    result.worst_error = std::max(result.worst_error, static_cast<double>(error.norm()));
    if (every > 0 && (i % every == 0 || i == steps - 1)) {
      const char* outcome = status == 0 ? "yes" : status == VESK_INFEASIBLE ? "infeasible" : "no";
      std::printf("%5d %10d %9s %12.1f %14.6f\n", i, iterations[i], outcome, micros[i],
                  static_cast<double>(error.norm()));
    }
    if (csv != nullptr) {
      std::fprintf(csv, "%d,%d,%d", i, iterations[i], status == 0 ? 1 : 0);
      write_values(csv, x_current);
      write_values(csv, command);
      write_values(csv, work.Xref.col(0));
      write_values(csv, work.Uref.col(0));
      write_values(csv, work.state_min.col(0));
      write_values(csv, work.state_max.col(0));
      write_values(csv, work.input_min.col(0));
      write_values(csv, work.input_max.col(0));
      std::fprintf(csv, "\n");
    }
    // The problem's own disturbance: zero unless its file gives one, and
    // none past the reference's rows.
    InputVector plant_input = command;
    if (i < REF_LENGTH) {
      plant_input += Eigen::Map<const InputVector>(input_disturbance_data + i * INPUT_DIM);
    }
    if (options.disturbance > 0.0) {
      for (int a = 0; a < INPUT_DIM; ++a) {
        const double unit = static_cast<double>(random() >> 11) * 0x1p-53;
        plant_input(a) += static_cast<VeskScalar>(options.disturbance * (2.0 * unit - 1.0));
      }
    }
    const DisturbanceFile& file = options.disturbance_file;
    const std::size_t width = file.columns.size();
    for (std::size_t c = 0; i < file.rows && c < width; ++c) {
      if (file.columns[c].input) {
        plant_input(file.columns[c].index) +=
            static_cast<VeskScalar>(file.values[static_cast<std::size_t>(i) * width + c]);
      }
    }
    StateVector x_next = plant_step(work, x_current, command, plant_input);
    for (std::size_t c = 0; i < file.rows && c < width; ++c) {
      if (!file.columns[c].input) {
        x_next(file.columns[c].index) +=
            static_cast<VeskScalar>(file.values[static_cast<std::size_t>(i) * width + c]);
      }
    }
    x_current = x_next;
    if (options.shift) vesk_shift_warm_start(&work);
  }
  result.worst_iterations = *std::max_element(iterations, iterations + steps);
  result.worst_micros = *std::max_element(micros, micros + steps);
  result.median_iterations = median(iterations, steps);
  result.median_micros = median(micros, steps);
  result.final_state = x_current;
  return result;
}

// The problem must pass its check as the loop starts it.
int check_problem(const Options& options, const char* program) {
  const int setup = load(options);
  if (setup != VESK_OK) {
    std::fprintf(stderr, "%s: the setup refuses these settings: %s\n", program,
                 vesk_error_message(setup));
    return setup;
  }
  work.x.col(0) = start_state(options);
  load_window(0);
  const int fault = vesk_check_problem(&solver);
  if (fault != VESK_OK) {
    std::fprintf(stderr, "%s: the problem fails its check: %s\n", program,
                 vesk_error_message(fault));
  }
  return fault;
}

int sweep(const Options& options, const char* program) {
  // Opened before the runs, so that a path that cannot be written fails at once and not after the
  // whole sweep.
  FILE* out = std::fopen(options.sweep_path, "w");
  if (out == nullptr) {
    std::perror(options.sweep_path);
    return 1;
  }
  constexpr int RUNS = sizeof(SWEEP_BUDGETS) / sizeof(SWEEP_BUDGETS[0]);
  LoopResult results[RUNS];
  // All runs finish before a row is written, because each row needs the cost of the last one.
  // Every run loads the problem again and prints no steps.
  for (int n = 0; n < RUNS; ++n) results[n] = run_loop(options, SWEEP_BUDGETS[n], 0, nullptr);
  // The relative cost compares with this run: a cost of 12 against 10 here is written as 1.2.
  const double unlimited_cost = results[RUNS - 1].cost;
  std::fprintf(out, "budget,cost,relative_cost,converged_steps,worst_iterations,worst_us\n");
  std::printf("%10s %14s %9s %10s %10s %12s\n", "budget", "cost", "relative", "converged",
              "worst it.", "worst [us]");
  for (int n = 0; n < RUNS; ++n) {
    const LoopResult& r = results[n];
    const char* label = SWEEP_BUDGETS[n] == UNLIMITED ? "unlimited" : nullptr;
    char budget[16];
    std::snprintf(budget, sizeof budget, "%d", SWEEP_BUDGETS[n]);
    std::fprintf(out, "%s,%.9g,%.9g,%d,%d,%.1f\n", label ? label : budget, r.cost,
                 r.cost / unlimited_cost, r.converged, r.worst_iterations, r.worst_micros);
    std::printf("%10s %14.6f %9.4f %6d/%-3d %10d %12.1f\n", label ? label : budget, r.cost,
                r.cost / unlimited_cost, r.converged, options.steps, r.worst_iterations,
                r.worst_micros);
  }
  // The error flag has to be read while the stream is open. fclose stands first in the condition
  // below, so the file is closed even after a failed write, and it reports errors from flushing
  // the rest.
  const bool write_failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || write_failed) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", program, options.sweep_path,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int a = 1; a < argc; ++a) {
    const bool has_value = a + 1 < argc;
    if (std::strcmp(argv[a], "--help") == 0) {
      std::printf(SYNOPSIS, argv[0]);
      std::printf("\n%s", HELP);
      return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
    } else if (std::strcmp(argv[a], "--from-rest") == 0) {
      options.from_rest = true;
    } else if (std::strcmp(argv[a], "--x0") == 0 && has_value) {
      if (!parse_state(argv[++a], options.x0)) {
        std::fprintf(stderr, "%s: --x0 takes %d finite numbers, comma-separated\n", argv[0],
                     STATE_DIM);
        return usage(argv[0]);
      }
      options.x0_given = true;
    } else if (std::strcmp(argv[a], "--steps") == 0 && has_value) {
      if (!parse_count(argv[++a], options.steps) || options.steps > MAX_STEPS)
        return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--disturbance") == 0 && has_value) {
      if (!parse_amplitude(argv[++a], options.disturbance)) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--disturbance-file") == 0 && has_value) {
      options.disturbance_path = argv[++a];
    } else if (std::strcmp(argv[a], "--seed") == 0 && has_value) {
      if (!parse_seed(argv[++a], options.seed)) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--shift") == 0) {
      options.shift = true;
    } else if (std::strcmp(argv[a], "--no-shift") == 0) {
      options.shift = false;
    } else if (std::strcmp(argv[a], "--polish") == 0) {
      options.polish = true;
    } else if (std::strcmp(argv[a], "--no-polish") == 0) {
      options.polish = false;
    } else if (std::strcmp(argv[a], "--budget") == 0 && has_value) {
      if (!parse_count(argv[++a], options.budget)) return usage(argv[0]);
      options.budget_given = true;
    } else if (std::strcmp(argv[a], "--every") == 0 && has_value) {
      if (!parse_count(argv[++a], options.every)) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--tolerance") == 0 && has_value) {
      if (!parse_tolerance(argv[++a], options.tolerance)) return usage(argv[0]);
    } else if (std::strcmp(argv[a], "--csv") == 0 && has_value) {
      options.csv_path = argv[++a];
    } else if (std::strcmp(argv[a], "--sweep") == 0 && has_value) {
      options.sweep_path = argv[++a];
    } else if (std::strcmp(argv[a], "--state-bound-weight") == 0 && has_value) {
      if (!parse_weight(argv[++a], options.state_bound_weight)) {
        std::fprintf(stderr,
                     "%s: --state-bound-weight takes one number or %d, comma-separated, each "
                     "finite and not negative\n",
                     argv[0], STATE_DIM);
        return usage(argv[0]);
      }
      options.weight_given = true;
#if VESK_STAGE_CACHE
    } else if (std::strcmp(argv[a], "--scaling") == 0) {
      options.scaling = 1;
    } else if (std::strcmp(argv[a], "--no-scaling") == 0) {
      options.scaling = 0;
    } else if (std::strcmp(argv[a], "--adaptive-rho") == 0 && has_value) {
      if (std::strcmp(argv[a + 1], "0") == 0) {
        options.adaptive_rho_interval = 0;
        ++a;
      } else if (!parse_count(argv[++a], options.adaptive_rho_interval)) {
        return usage(argv[0]);
      }
    } else if (std::strcmp(argv[a], "--rho") == 0 && has_value) {
      if (!parse_tolerance(argv[++a], options.rho)) return usage(argv[0]);
#endif
    } else {
      return usage(argv[0]);
    }
  }
  if (options.csv_path != nullptr && options.sweep_path != nullptr) return usage(argv[0]);
  if (options.from_rest && options.x0_given) return usage(argv[0]);
  if (options.disturbance_path != nullptr &&
      !read_disturbance_file(options.disturbance_path, options.disturbance_file, argv[0])) {
    return 2;
  }

  vesk_load_reference(&Xref_total);
  if (check_problem(options, argv[0]) != VESK_OK) return 1;
  if (options.sweep_path != nullptr) {
    const int status = sweep(options, argv[0]);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::fprintf(stderr, "%s: cannot write standard output: %s\n", argv[0], std::strerror(errno));
      return 1;
    }
    return status;
  }

  FILE* csv = nullptr;
  if (options.csv_path != nullptr) {
    csv = std::fopen(options.csv_path, "w");
    if (csv == nullptr) {
      std::perror(options.csv_path);
      return 1;
    }
    write_csv_header(csv);
  }

  const LoopResult r = run_loop(options, options.budget, options.every, csv);

  // A CSV that did not reach the disk is a failed run, not a quiet one.
  if (csv != nullptr) {
    const bool write_failed = std::ferror(csv) != 0;
    if (std::fclose(csv) != 0 || write_failed) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], options.csv_path,
                   std::strerror(errno));
      return 1;
    }
  }

  // The plant ends at time step `steps`; the reference runs on to
  // REF_LENGTH - 1, or has run out and holds its last row.
  const int end_step = std::min(options.steps, REF_LENGTH - 1);
  const StateVector lag = r.final_state - Xref_total.col(end_step);
  const StateVector to_end = r.final_state - Xref_total.col(REF_LENGTH - 1);
  const char* start = options.x0_given    ? "the given x0"
                      : options.from_rest ? "from rest"
                                          : "the problem's initial state";
  std::printf("start: %s; budget %d iterations a step; warm start %s; tolerance %g%s\n", start,
              options.budget, options.shift ? "shifted one knot" : "kept as it is",
              options.tolerance, options.polish ? "; polished" : "");
  if (options.disturbance > 0.0) {
    std::printf("disturbance: uniform in +-%g on every input, seed %llu\n", options.disturbance,
                static_cast<unsigned long long>(options.seed));
  }
  if (options.disturbance_path != nullptr) {
    const DisturbanceFile& file = options.disturbance_file;
    std::printf("disturbance file: %s, %d rows on", options.disturbance_path, file.rows);
    for (std::size_t c = 0; c < file.columns.size(); ++c) {
      std::printf("%s %s", c > 0 ? "," : "", column_name(file.columns[c]).c_str());
    }
    const int applied = std::min(file.rows, options.steps);
    std::printf(", applied at steps 0 to %d%s\n", applied - 1,
                file.rows > options.steps ? " (the rows after those unused)" : "");
  }
#if VESK_STAGE_CACHE
  std::printf("scaling %s; adaptive rho %s; rho at the end %g\n",
              settings.scaling != 0 ? "on" : "off",
              settings.adaptive_rho_interval > 0 ? "on" : "off", double(cache.rho));
#endif
  if (options.weight_given) {
    std::printf("state bound weight:");
    for (int i = 0; i < STATE_DIM; ++i) {
      std::printf("%s %g", i > 0 ? "," : "", double(options.state_bound_weight(i)));
    }
    std::printf(" (0: a hard box)\n");
  }
  std::printf("steps converged: %d of %d\n", r.converged, options.steps);
  if (r.infeasible > 0) std::printf("steps proved infeasible: %d\n", r.infeasible);
  std::printf("iterations: median %d, worst %d\n", r.median_iterations, r.worst_iterations);
  std::printf("solve time: median %.1f us, worst %.1f us\n", r.median_micros, r.worst_micros);
  if (options.polish) {
    std::printf("polish: %d tries, %d solves (worst step %d), %d tries refused\n", r.polish_tries,
                r.polish_solves, r.worst_polish_solves, r.polish_refusals);
  }
  std::printf("tracking cost: %.6f\n", r.cost);
  std::printf("worst tracking error: %.6f\n", r.worst_error);
  std::printf("final state against the reference at step %d: error %.6f\n", end_step,
              static_cast<double>(lag.norm()));
  if (end_step < REF_LENGTH - 1) {
    std::printf("final state against the end of the reference (step %d): error %.6f\n",
                REF_LENGTH - 1, static_cast<double>(to_end.norm()));
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  return r.converged == options.steps || options.budget_given ? 0 : 1;
}
