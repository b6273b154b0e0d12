#ifndef VESK_STEP_LINE_H
#define VESK_STEP_LINE_H

#include <string>

#include "vesk.h"

// One line of the closed loop, as closed_loop.h describes it.
struct StepLine {
  int step = -1;
  int iterations = -1;
  double u[INPUT_DIM] = {};
};

// Reads "step <i> iterations <n> u <u[0]> ... <u[INPUT_DIM-1]>" and an
// optional end-of-line. Strict, because a comparison that skips what it
// cannot read passes on a corrupt run: exactly these fields, every number
// consumed whole, nothing after the last. False leaves out unspecified.
bool parse_step_line(const std::string& line, StepLine& out);

#endif  // VESK_STEP_LINE_H
