// The profiler as a user runs it: exit status and the exact shape of its
// report, and what both programs do when their output cannot be written.

// vesk.h before any other Eigen header: it silences a compiler's false
// positive in Eigen's AVX-512 code.
#include "vesk.h"
// The rest in the usual order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "problem_data.h"

namespace {

struct ProfilerRun {
  int exit_status;
  std::vector<std::string> lines;
};

ProfilerRun run_profiler(const std::string& arguments) {
  const std::string command = std::string(VESK_PROFILE_PATH) + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  ProfilerRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the report ends with an end-of-line";
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
  return run;
}

const char* const LABELS[] = {"Time for  update_primal_time", "Time for  update_slack",
                              "Time for  update_dual_time", "Time for  update_linear_cost_time"};

// The stream's default: 6 significant digits, fixed or exponent form as the
// value's exponent says, no trailing zeros. Printing the parsed value again
// must give the same text.
void expect_default_format_time(const std::string& text) {
  static const std::regex number(R"((0|[1-9][0-9]*)(\.[0-9]*[1-9])?(e[-+][0-9]{2,})?)");
  EXPECT_TRUE(std::regex_match(text, number)) << "'" << text << "'";
  const double value = std::strtod(text.c_str(), nullptr);
  std::ostringstream again;
  again << value;
  EXPECT_EQ(again.str(), text);
  EXPECT_TRUE(std::isfinite(value));
  EXPECT_GE(value, 0.0);
}

TEST(Profiler, prints_an_empty_line_per_solve_and_four_timings_per_step) {
  for (const char* arguments : {"", "--help extra arguments"}) {
    SCOPED_TRACE(std::string("arguments: '") + arguments + "'");
    const ProfilerRun run = run_profiler(arguments);
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.lines.size(), 51u);
    EXPECT_EQ(run.lines[0], "") << "the warm-up solve prints only its empty line";
    for (int step = 0; step < 10; ++step) {
      const std::size_t first = 1 + 5 * static_cast<std::size_t>(step);
      EXPECT_EQ(run.lines[first], "") << "line " << first + 1;
      for (std::size_t k = 0; k < 4; ++k) {
        const std::string& line = run.lines[first + 1 + k];
        const std::string prefix = std::string(LABELS[k]) + ": ";
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0)
            << "line " << first + 2 + k << ": " << line;
        expect_default_format_time(line.substr(prefix.size()));
      }
    }
  }
}

// A shell command's exit status and standard error; the redirections in the
// command decide where standard output goes.
struct ShellRun {
  int exit_status;
  std::string error_text;
};

ShellRun run_shell(const std::string& command) {
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A full disk or a closed descriptor loses the output; that must show in the
// exit status and on standard error, not pass as success.
TEST(Programs, lost_output_fails_with_a_message) {
  const std::string profile = VESK_PROFILE_PATH;
  const std::string track = VESK_TRACK_PATH;
  const struct {
    std::string command;
    const char* reason;
  } cases[] = {
      {profile + " >/dev/full", "No space left on device"},
      {profile + " >&-", "Bad file descriptor"},
      {track + " >/dev/full", "No space left on device"},
      {track + " >&-", "Bad file descriptor"},
      {track + " --csv /dev/full >/dev/null", "/dev/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const ShellRun run = run_shell(c.command);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.error_text.find("cannot write"), std::string::npos) << run.error_text;
    EXPECT_NE(run.error_text.find(c.reason), std::string::npos) << run.error_text;
  }
}

// The real-time mode as a user first tries it: the loop runs, stops steps at
// the budget, and reports the cost and the worst step.
TEST(Programs, track_from_rest_with_a_budget_reports_cost_and_worst_step) {
  const ShellRun run = run_shell(std::string(VESK_TRACK_PATH) + " --from-rest --budget 10");
  EXPECT_EQ(run.exit_status, 0) << run.error_text;
  for (const char* line : {"start: from rest; budget 10 iterations a step",
                           "tracking cost: ", "iterations: median ", "solve time: median "}) {
    EXPECT_NE(run.error_text.find(line), std::string::npos) << line << "\n" << run.error_text;
  }
  EXPECT_EQ(run_shell(std::string(VESK_TRACK_PATH) + " --budget 0").exit_status, 2);
  EXPECT_EQ(run_shell(std::string(VESK_TRACK_PATH) + " --budget 10x").exit_status, 2);
}

TEST(Programs, track_help_describes_every_option_and_exits_0) {
  const ShellRun run = run_shell(std::string(VESK_TRACK_PATH) + " --help");
  EXPECT_EQ(run.exit_status, 0) << run.error_text;
  for (const char* option : {"--help", "--from-rest", "--x0", "--steps", "--budget", "--shift",
                             "--no-shift", "--polish", "--tolerance", "--disturbance", "--seed",
                             "--disturbance-file", "--every", "--csv", "--sweep"}) {
    // Described: on a line of its own, followed by its text.
    const std::regex described("\n  " + std::string(option) + "( [A-Z][^ ]*)? +[a-z]");
    EXPECT_TRUE(std::regex_search(run.error_text, described)) << option << "\n" << run.error_text;
  }
}

// "v,v,...": one number per state.
std::string state_list(const StateVector& x) {
  std::string text;
  char number[32];
  for (int i = 0; i < STATE_DIM; ++i) {
    std::snprintf(number, sizeof number, "%s%.17g", i > 0 ? "," : "", double(x(i)));
    text += number;
  }
  return text;
}

TEST(Programs, track_refuses_bad_options_with_status_2) {
  const std::string track = VESK_TRACK_PATH;
  const std::string x0 = state_list(StateVector::Zero());
  const std::string cases[] = {
      "--x0 " + x0 + ",0",                    // one number too many
      "--x0 " + x0.substr(0, x0.size() - 2),  // one too few
      "--x0 nan" + x0.substr(1),
      "--x0 " + x0 + "x",
      "--from-rest --x0 " + x0,
      "--x0",
      "--steps 0",
      "--steps 1000001",
      "--disturbance -1",
      "--disturbance 1x",
      "--seed -1",
      "--seed x",
      "--disturbance-file",
  };
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(run_shell(track + " " + arguments + " >/dev/null").exit_status, 2);
  }
}

// A CSV of vesk_track: the labels line, and one map of column to values.
struct TrackCsv {
  nlohmann::json labels;
  std::map<std::string, std::vector<double>> column;
  std::size_t rows = 0;
};

TrackCsv read_track_csv(const std::string& path) {
  TrackCsv csv;
  std::ifstream in(path);
  std::string line;
  EXPECT_TRUE(std::getline(in, line) && line.rfind("# ", 0) == 0) << line;
  csv.labels = nlohmann::json::parse(line.substr(2));
  std::getline(in, line);
  std::vector<std::string> header;
  std::stringstream names(line);
  for (std::string name; std::getline(names, name, ',');) header.push_back(name);
  while (std::getline(in, line)) {
    std::stringstream values(line);
    std::size_t k = 0;
    for (std::string value; std::getline(values, value, ','); ++k)
      csv.column[header.at(k)].push_back(std::strtod(value.c_str(), nullptr));
    EXPECT_EQ(k, header.size()) << "row " << csv.rows;
    ++csv.rows;
  }
  return csv;
}

// Step k's reference is row k, and the last row once the reference has run
// out: the state reference and the input reference alike.
void expect_reference_rows_held(const TrackCsv& run) {
  ReferenceTable reference;
  vesk_load_reference(&reference);
  for (std::size_t k = 0; k < run.rows; ++k) {
    const int row = std::min(static_cast<int>(k), REF_LENGTH - 1);
    for (int i = 0; i < STATE_DIM; ++i) {
      ASSERT_EQ(run.column.at("xref" + std::to_string(i)).at(k), double(reference(i, row)))
          << "step " << k << ", state " << i;
    }
    for (int a = 0; a < INPUT_DIM; ++a) {
      ASSERT_EQ(run.column.at("uref" + std::to_string(a)).at(k),
                double(Uref_data[row * INPUT_DIM + a]))
          << "step " << k << ", input " << a;
    }
  }
}

std::string run_track_csv(const std::string& arguments, const std::string& name) {
  const std::string path = testing::TempDir() + name + ".csv";
  const ShellRun run = run_shell(std::string(VESK_TRACK_PATH) + " --budget 50 " + arguments +
                                 " --csv " + path + " >/dev/null");
  EXPECT_EQ(run.exit_status, 0) << arguments << "\n" << run.error_text;
  return path;
}

// A regulation run as a user starts it: from a state of their choice, past
// the end of the reference, pushed by a seeded disturbance.
TEST(Programs, track_starts_at_x0_runs_past_the_reference_and_is_disturbed_as_seeded) {
  StateVector x0;
  for (int i = 0; i < STATE_DIM; ++i) x0(i) = VeskScalar(0.01) * VeskScalar(i + 1);
  const int steps = REF_LENGTH + 5;
  const std::string common = "--x0 " + state_list(x0) + " --steps " + std::to_string(steps);
  const TrackCsv run = read_track_csv(run_track_csv(common + " --disturbance 0.2 --seed 7", "a"));
  ASSERT_EQ(run.rows, static_cast<std::size_t>(steps));

  EXPECT_EQ(run.labels.at("problem"), VESK_PROBLEM_NAME);
  EXPECT_EQ(run.labels.at("dt"), dt_value);
  ASSERT_EQ(run.labels.at("state_names").size(), static_cast<std::size_t>(STATE_DIM));
  EXPECT_EQ(run.labels.at("state_names").at(0), state_names_data[0]);
  EXPECT_EQ(run.labels.at("input_names").at(INPUT_DIM - 1), input_names_data[INPUT_DIM - 1]);

  ReferenceTable reference;
  vesk_load_reference(&reference);
  VeskCache cache;
  VeskWorkspace work;
  vesk_load_problem(&cache, &work);
  auto value = [&](const char* stem, int i, std::size_t k) {
    return run.column.at(stem + std::to_string(i)).at(k);
  };
  for (int i = 0; i < STATE_DIM; ++i) {
    EXPECT_EQ(value("x", i, 0), double(x0(i))) << "the run starts at x0";
    EXPECT_EQ(value("x_max", i, 0), double(state_max_data[i]));
  }
  expect_reference_rows_held(run);
  // The disturbance, recovered from the plant's steps: w = B \ (x' - A x - B u).
  double largest = 0.0, sum = 0.0;
  for (std::size_t k = 0; k + 1 < run.rows; ++k) {
    StateVector x, x_next;
    InputVector u;
    for (int i = 0; i < STATE_DIM; ++i) x(i) = VeskScalar(value("x", i, k));
    for (int i = 0; i < STATE_DIM; ++i) x_next(i) = VeskScalar(value("x", i, k + 1));
    for (int a = 0; a < INPUT_DIM; ++a) u(a) = VeskScalar(value("u", a, k));
    // With rate limits the plant's own rows carry the disturbance.
    const StateVector pushed = x_next - plant_step(work, x, u, u);
    const Eigen::Matrix<VeskScalar, PLANT_STATE_DIM, INPUT_DIM> B =
        work.Bdyn.topRows<PLANT_STATE_DIM>();
    const InputVector w = B.colPivHouseholderQr().solve(pushed.head<PLANT_STATE_DIM>());
    largest = std::max(largest, double(w.cwiseAbs().maxCoeff()));
    sum += double(w.sum());
  }
  const double draws = double(run.rows - 1) * INPUT_DIM;
  EXPECT_LE(largest, 0.2 * (1 + 1e-3));
  EXPECT_GE(largest, 0.19) << "uniform in [-0.2, 0.2]: the extremes are reached";
  EXPECT_LT(std::abs(sum / draws), 0.2 * 4 / std::sqrt(3 * draws)) << "centred on zero";

  // The same seed, the same run; another seed, another; amplitude 0, none.
  auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string again = run_track_csv(common + " --disturbance 0.2 --seed 7", "b");
  const std::string other = run_track_csv(common + " --disturbance 0.2 --seed 8", "c");
  const std::string zero = run_track_csv(common + " --disturbance 0 --seed 8", "d");
  const std::string none = run_track_csv(common, "e");
  EXPECT_EQ(text(again), text(testing::TempDir() + "a.csv"));
  EXPECT_NE(text(other), text(again));
  EXPECT_EQ(text(zero), text(none));
}

// Without --steps the loop runs every row of the reference once; the CSV's
// labels name the problem by its stem and by its file's "name".
TEST(Programs, track_runs_the_whole_reference_by_default_and_names_the_problem) {
  const TrackCsv run = read_track_csv(run_track_csv("", "whole"));
  EXPECT_EQ(run.rows, static_cast<std::size_t>(REF_LENGTH));
  EXPECT_EQ(run.labels.at("problem"), VESK_PROBLEM_NAME);
  EXPECT_EQ(run.labels.at("name"), problem_title_data);
  expect_reference_rows_held(run);
}

// Past the end each window repeats the last row at every knot, not only at
// the first one the CSV shows: the command of each of the last steps that
// converged is the optimum of that window's QP, which a cold polished solve
// from the step's state finds again.
TEST(Programs, track_solves_the_last_windows_with_the_last_row_held_at_every_knot) {
  const bool single = VESK_SCALAR_IS_FLOAT != 0;
  const std::string tolerance = single ? "1e-4" : "1e-8";
  const TrackCsv run =
      read_track_csv(run_track_csv("--polish --budget 2000 --tolerance " + tolerance, "held"));
  ASSERT_EQ(run.rows, static_cast<std::size_t>(REF_LENGTH));

  static VeskSettings settings;
  static VeskCache cache;
  static VeskWorkspace work, loaded;
  static VeskPolishFactor factor;
  VeskSolver solver{&settings, &cache, &work};
  // The records as vesk_track starts them.
  vesk_load_problem(&cache, &work);
  vesk_profile_settings(&settings);
  settings.primal_tolerance = settings.dual_tolerance =
      VeskScalar(std::strtod(tolerance.c_str(), nullptr));
  settings.max_iterations = 2000;
#if VESK_STAGE_CACHE
  if (settings.scaling != 0) {
    ASSERT_EQ(vesk_update_stage_cache(&solver), VESK_OK);
  }
#endif
  ASSERT_EQ(vesk_compute_polish_factor(&solver, &factor), VESK_OK);
  loaded = work;
  ReferenceTable reference;
  vesk_load_reference(&reference);
  int compared = 0;
  for (int step = std::max(0, REF_LENGTH - HORIZON + 1); step < REF_LENGTH; ++step) {
    if (run.column.at("converged").at(std::size_t(step)) == 0) continue;
    work = loaded;
    for (int i = 0; i < STATE_DIM; ++i)
      work.x(i, 0) = VeskScalar(run.column.at("x" + std::to_string(i)).at(std::size_t(step)));
    for (int k = 0; k < HORIZON; ++k) {
      const int row = std::min(step + k, REF_LENGTH - 1);
      work.Xref.col(k) = reference.col(row);
      for (int a = 0; a < INPUT_DIM && k + 1 < HORIZON; ++a)
        work.Uref(a, k) = Uref_data[row * INPUT_DIM + a];
    }
    if (vesk_solve_mpc_polished(&solver, &factor) != 0 || work.polished == 0) continue;
    InputVector change;
    vesk_first_input(&solver, change.data());
    // The plant's input, which the CSV holds, and the plant's input box.
    const InputVector command = plant_command(work, work.x.col(0), change);
    const VeskScalar* u_max = VESK_RATE_LIMITED ? state_max_data + PLANT_STATE_DIM : input_max_data;
    const VeskScalar* u_min = VESK_RATE_LIMITED ? state_min_data + PLANT_STATE_DIM : input_min_data;
    for (int a = 0; a < INPUT_DIM; ++a) {
      const double range =
          std::isfinite(double(u_max[a] - u_min[a])) ? double(u_max[a] - u_min[a]) : 1.0;
      EXPECT_NEAR(run.column.at("u" + std::to_string(a)).at(std::size_t(step)), double(command(a)),
                  (single ? 1e-3 : 1e-6) * range)
          << "step " << step << ", input " << a;
    }
    ++compared;
  }
  if (compared == 0) {
    // The words of every premise skip (NOT_APPLICABLE in test_support.h).
    GTEST_SKIP() << "not applicable to this problem: none of the last steps both converged in the "
                    "run and ended at a polish when solved again from cold, so there is no "
                    "optimum to compare";
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// The plant's steps as the CSV gives them: x' - A x - B u, what the
// disturbances added beyond the command.
std::vector<StateVector> pushes(const TrackCsv& run) {
  VeskCache cache;
  VeskWorkspace work;
  vesk_load_problem(&cache, &work);
  std::vector<StateVector> out;
  for (std::size_t k = 0; k + 1 < run.rows; ++k) {
    StateVector x, x_next;
    InputVector u;
    for (int i = 0; i < STATE_DIM; ++i) {
      x(i) = VeskScalar(run.column.at("x" + std::to_string(i)).at(k));
      x_next(i) = VeskScalar(run.column.at("x" + std::to_string(i)).at(k + 1));
    }
    for (int a = 0; a < INPUT_DIM; ++a)
      u(a) = VeskScalar(run.column.at("u" + std::to_string(a)).at(k));
    out.push_back(x_next - plant_step(work, x, u, u));
  }
  return out;
}

// A file as a spreadsheet may write it (a byte-order mark, CRLF, spaces
// around the values, a comment) pushes the last input and the first state
// at the steps of its rows, and not after them.
TEST(Programs, track_adds_a_disturbance_file_row_by_row) {
  const std::string path = testing::TempDir() + "pushes.csv";
  const std::string input = "u" + std::to_string(INPUT_DIM - 1);
  const double du[] = {0.05, -0.03, 0.0, 0.02, -0.01};
  const double dx[] = {0.0, 0.002, -0.004, 0.0, 0.001};
  std::string text = "\xEF\xBB\xBF# made by hand\r\n" + input + " , x0\r\n";
  char row[64];
  for (int k = 0; k < 5; ++k) {
    std::snprintf(row, sizeof row, "%g, %g\r\n", du[k], dx[k]);
    text += row;
  }
  write_file(path, text);
  const std::string common = "--every 1000 --budget 50";
  const ShellRun summary = run_shell(std::string(VESK_TRACK_PATH) + " " + common +
                                     " --steps 3 --disturbance-file " + path);
  EXPECT_EQ(summary.exit_status, 0) << summary.error_text;
  EXPECT_NE(
      summary.error_text.find("\ndisturbance file: " + path + ", 5 rows on " + input +
                              ", x0, applied at steps 0 to 2 (the rows after those unused)\n"),
      std::string::npos)
      << summary.error_text;

  const TrackCsv run =
      read_track_csv(run_track_csv(common + " --steps 8 --disturbance-file " + path, "pushed"));
  ASSERT_EQ(run.rows, 8u);
  VeskCache cache;
  VeskWorkspace work;
  vesk_load_problem(&cache, &work);
  const std::vector<StateVector> pushed = pushes(run);
  const double eps = 100 * std::numeric_limits<VeskScalar>::epsilon();
  for (std::size_t k = 0; k < pushed.size(); ++k) {
    StateVector expected = StateVector::Zero();
    if (k < 5) {
      expected.head<PLANT_STATE_DIM>() =
          work.Bdyn.topRows<PLANT_STATE_DIM>().col(INPUT_DIM - 1) * VeskScalar(du[k]);
      expected(0) += VeskScalar(dx[k]);
    }
    double scale = 1.0;
    for (int i = 0; i < STATE_DIM; ++i)
      scale = std::max(scale, std::abs(run.column.at("x" + std::to_string(i)).at(k + 1)));
    EXPECT_LE(double((pushed[k] - expected).cwiseAbs().maxCoeff()), eps * scale) << "step " << k;
  }
}

// Every fault of a disturbance file stops the run before it starts, with
// exit status 2 and a message naming the file and the line, and quoting
// what the file holds only as printable text.
TEST(Programs, track_refuses_a_malformed_disturbance_file_naming_it_and_the_line) {
  const std::string m = std::to_string(INPUT_DIM), n = std::to_string(STATE_DIM);
  std::string many = "u0\n";
  for (int k = 0; k <= 100000; ++k) many += "0\n";
  const struct {
    std::string content;
    std::string message;  // after "disturbance file <path>"
  } cases[] = {
      {"", ": no header line naming the columns"},
      {"# a comment only\n", ": no header line naming the columns"},
      {"u0\n", ": no rows after the header"},
      {"u0\n# no rows\n", ": no rows after the header"},
      {"v0\n1\n", ", line 1: column 'v0' is neither an input u0..u"},
      {"u" + m + "\n1\n", ", line 1: column 'u" + m + "' is neither"},
      {"x" + n + "\n1\n", ", line 1: column 'x" + n + "' is neither"},
      {"u00\n1\n", ", line 1: column 'u00' is neither"},
      {"u\n1\n", ", line 1: column 'u' is neither"},
      {"u0,\n1,2\n", ", line 1: column '' is neither"},
      {"\x1b[2J\n1\n", ", line 1: column '\\x1b[2J' is neither"},
      {"u0,u0\n1,1\n", ", line 1: column u0 is named twice"},
      {"u0,x0\n1\n", ", line 2: 1 value; the header names 2 columns"},
      {"u0\n1,2\n", ", line 2: 2 values; the header names 1 column"},
      {"u0\n1\n\n2\n", ", line 3: the line is blank"},
      {"u0\n1x\n", ", line 2: column u0: '1x' is not a finite number"},
      {"u0\n0\nnan\n", ", line 3: column u0: 'nan' is not a finite number"},
      {"u0\n-inf\n", ", line 2: column u0: '-inf' is not a finite number"},
      {"u0\n1e999\n", ", line 2: column u0: '1e999' is not a finite number"},
      {"u0,x0\n1,\n", ", line 2: column x0 is empty"},
      {std::string("u0\n1\n2\0\n", 9), ", line 3: the line holds a NUL byte"},
      {"u0\n" + std::string(70000, '1') + "\n", ", line 2: the line is longer than 65536 bytes"},
      {many, ", line 100002: more than 100000 rows"},
  };
  const std::string path = testing::TempDir() + "bad_pushes.csv";
  auto expect_refused = [](const std::string& file, const std::string& message) {
    const ShellRun run =
        run_shell(std::string(VESK_TRACK_PATH) + " --disturbance-file " + file + " >/dev/null");
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.error_text.find("disturbance file " + file + message), std::string::npos)
        << run.error_text;
    EXPECT_EQ(run.error_text.find('\x1b'), std::string::npos) << "no terminal escape passes";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_file(path, c.content);
    expect_refused(path, c.message);
  }
  expect_refused(testing::TempDir(), ": not a regular file");
  expect_refused("/dev/zero", ": not a regular file");
  expect_refused(testing::TempDir() + "no_such_file.csv", ": No such file or directory");
}

// The whole reference lives in static storage, so a small stack is enough.
TEST(Profiler, runs_in_a_32_KiB_stack) {
  const ShellRun run =
      run_shell("(ulimit -s 32 && exec " + std::string(VESK_PROFILE_PATH) + ") | wc -l");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.error_text, "51\n");
}

}  // namespace
