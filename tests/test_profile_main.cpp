// The profiler as a user runs it: exit status and the exact shape of its
// report, and what both programs do when their output cannot be written.

// vesk.h before any other Eigen header: it silences a compiler's false
// positive in Eigen's AVX-512 code.
#include "vesk.h"
// The rest in the usual order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <Eigen/QR>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
  for (const char* option :
       {"--help", "--from-rest", "--x0", "--steps", "--budget", "--shift", "--no-shift", "--polish",
        "--tolerance", "--disturbance", "--seed", "--every", "--csv", "--sweep"}) {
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
    // Past the end the last window is held: its first knot is the reference.
    EXPECT_EQ(value("xref", i, static_cast<std::size_t>(steps - 1)),
              double(reference(i, REF_LENGTH - HORIZON)));
    EXPECT_EQ(value("x_max", i, 0), double(state_max_data[i]));
  }
  // The disturbance, recovered from the plant's steps: w = B \ (x' - A x - B u).
  double largest = 0.0, sum = 0.0;
  for (std::size_t k = 0; k + 1 < run.rows; ++k) {
    StateVector x, x_next;
    InputVector u;
    for (int i = 0; i < STATE_DIM; ++i) x(i) = VeskScalar(value("x", i, k));
    for (int i = 0; i < STATE_DIM; ++i) x_next(i) = VeskScalar(value("x", i, k + 1));
    for (int a = 0; a < INPUT_DIM; ++a) u(a) = VeskScalar(value("u", a, k));
    const StateVector pushed = x_next - work.Adyn * x - work.Bdyn * u;
    const InputVector w = work.Bdyn.colPivHouseholderQr().solve(pushed);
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

// The whole reference lives in static storage, so a small stack is enough.
TEST(Profiler, runs_in_a_32_KiB_stack) {
  const ShellRun run =
      run_shell("(ulimit -s 32 && exec " + std::string(VESK_PROFILE_PATH) + ") | wc -l");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.error_text, "51\n");
}

}  // namespace
