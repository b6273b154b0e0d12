// The firmware's closed loop on the host, and the comparison of a firmware
// run with it.
//
//   vesk_closed_loop [--max-iterations N]
//       prints the loop's lines, as the firmware does
//   vesk_closed_loop --compare FILE --tolerance T [--iterations-within K]
//       reads a firmware run from FILE (lines starting with '#' are notes)
//       and checks it step by step: iterations within K of the host's
//       (default 0: the same), and inputs within T, relative to the input
//       where it exceeds 1 (a model in volts has inputs of 10) (T = 0: the
//       same text, so the same bits)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "closed_loop.h"
#include "step_line.h"

namespace {

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
VeskPolishFactor factor;

std::vector<std::string> host_lines;

// Notes are not compared, on either side.
void keep_line(const char* text) {
  if (text[0] != '#') host_lines.emplace_back(text);
}
void print_line(const char* text) { std::fputs(text, stdout); }

int compare(const char* path, double tolerance, int iterations_within) {
  run_closed_loop(&solver, &factor, CLOSED_LOOP_MAX_ITERATIONS, keep_line);
  std::ifstream file(path);
  std::vector<std::string> target_lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line[0] != '#') target_lines.push_back(line + "\n");
  }
  if (target_lines.size() != host_lines.size()) {
    std::printf("target printed %zu step lines, host %zu\n", target_lines.size(),
                host_lines.size());
    return 1;
  }
  double worst = 0.0;
  int mismatches = 0;
  for (std::size_t i = 0; i < host_lines.size(); ++i) {
    StepLine host, target;
    if (!parse_step_line(host_lines[i], host) || !parse_step_line(target_lines[i], target)) {
      std::printf("unreadable line: %s", target_lines[i].c_str());
      return 1;
    }
    bool same = host.step == target.step &&
                std::abs(host.iterations - target.iterations) <= iterations_within;
    for (int a = 0; a < INPUT_DIM; ++a) {
      const double difference =
          std::abs(host.u[a] - target.u[a]) / std::fmax(1.0, std::abs(host.u[a]));
      worst = std::fmax(worst, difference);
      same = same && difference <= tolerance;
    }
    if (tolerance == 0.0) same = same && host_lines[i] == target_lines[i];
    if (!same) {
      ++mismatches;
      std::printf("host:   %starget: %s", host_lines[i].c_str(), target_lines[i].c_str());
    }
  }
  std::printf(
      "%zu steps compared, largest input difference %.3g (relative beyond 1; allowed %.3g), "
      "%d mismatches\n",
      host_lines.size(), worst, tolerance, mismatches);
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int max_iterations = CLOSED_LOOP_MAX_ITERATIONS;
  const char* compare_path = nullptr;
  double tolerance = 0.0;
  int iterations_within = 0;
  for (int a = 1; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--max-iterations") == 0) {
      max_iterations = std::atoi(argv[a + 1]);
    } else if (std::strcmp(argv[a], "--compare") == 0) {
      compare_path = argv[a + 1];
    } else if (std::strcmp(argv[a], "--tolerance") == 0) {
      tolerance = std::strtod(argv[a + 1], nullptr);
    } else if (std::strcmp(argv[a], "--iterations-within") == 0) {
      iterations_within = std::atoi(argv[a + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[a]);
      return 2;
    }
  }
  if (compare_path != nullptr) return compare(compare_path, tolerance, iterations_within);
  return run_closed_loop(&solver, &factor, max_iterations, print_line) == 0 ? 0 : 1;
}
