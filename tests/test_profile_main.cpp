// The profiler as a user runs it: exit status and the exact shape of its
// report, and what both programs do when their output cannot be written.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The whole reference lives in static storage, so a small stack is enough.
TEST(Profiler, runs_in_a_32_KiB_stack) {
  const ShellRun run =
      run_shell("(ulimit -s 32 && exec " + std::string(VESK_PROFILE_PATH) + ") | wc -l");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.error_text, "51\n");
}

}  // namespace
