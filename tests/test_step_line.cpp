// The firmware comparison reads the target's lines strictly: a corrupt line
// must be refused, never read as far as it looks right.

#include <gtest/gtest.h>

#include <string>

#include "step_line.h"

namespace {

// A well-formed line for this build's input count, with `tail` appended to
// its last number.
std::string line_with(const std::string& tail) {
  std::string line = "step 3 iterations 41 u";
  for (int a = 0; a < INPUT_DIM; ++a) line += " " + std::to_string(a) + ".25";
  return line + tail;
}

// The well-formed line with its first `from` replaced by `to`.
std::string replaced(const std::string& from, const std::string& to) {
  std::string line = line_with("");
  return line.replace(line.find(from), from.size(), to);
}

TEST(StepLine, reads_every_field_of_a_well_formed_line) {
  for (const std::string& line : {line_with(""), line_with("\n")}) {
    StepLine step;
    ASSERT_TRUE(parse_step_line(line, step)) << line;
    EXPECT_EQ(step.step, 3);
    EXPECT_EQ(step.iterations, 41);
    for (int a = 0; a < INPUT_DIM; ++a) EXPECT_EQ(step.u[a], a + 0.25) << a;
  }
  StepLine step;
  std::string exact = "step 0 iterations 7 u";
  for (int a = 0; a < INPUT_DIM; ++a) exact += " -0.10000000000000001";
  ASSERT_TRUE(parse_step_line(exact, step));
  EXPECT_EQ(step.u[INPUT_DIM - 1], -0.1);
}

TEST(StepLine, refuses_corrupt_lines) {
  std::string short_line = "step 3 iterations 41 u";
  for (int a = 0; a + 1 < INPUT_DIM; ++a) short_line += " 0.5";
  const std::string cases[] = {
      line_with(" 0.5"),        // a number too many
      line_with("junk"),        // junk after a number
      line_with("e"),           // a half-written exponent
      line_with("\n\n"),        // a second end-of-line
      line_with(" "),           // a blank at the end
      replaced(" 3 ", "  3 "),  // an empty field
      replaced(" 3 ", "\t3 "),
      short_line,  // a number too few
      replaced("3", "3x"),
      replaced("41", "4.5"),
      replaced("41", "99999999999"),
      replaced("step", "Step"),
      replaced(" u ", " x "),
      "step 3 iterations 41",
      "",
  };
  for (const std::string& line : cases) {
    StepLine step;
    EXPECT_FALSE(parse_step_line(line, step)) << "'" << line << "'";
  }
}

}  // namespace
