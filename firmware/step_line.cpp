/*
 * Splits a line at single spaces into a fixed number of fields, checks the keywords, then converts
 * the numbers straight into out, so a late failure leaves earlier ones written.
 */
#include "step_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// strtol and strtod skip leading blanks; a field may not start with one.
bool whole_int(const std::string& text, int& out) {
  // Two spaces in a row give an empty field, which strtol would otherwise pass as 0 with end at
  // the terminator.
  if (text.empty() || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

bool whole_double(const std::string& text, double& out) {
  if (text.empty() || text[0] == ' ') return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return *end == '\0';
}

}  // namespace

bool parse_step_line(const std::string& line, StepLine& out) {
  std::string body = line;
  // Removes one newline only, so a line ending in \r\n is refused below.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  // Fields are separated by single spaces; any other blank is corruption.
  if (body.find_first_of("\t\n\r\v\f") != std::string::npos) return false;
  constexpr int FIELDS = 5 + INPUT_DIM;
  std::string field[FIELDS];
  int count = 0;
  for (std::size_t start = 0;; ++count) {
    const std::size_t space = body.find(' ', start);
    // Tested before the store to keep the index in range; a space after the last number ends here.
    if (count == FIELDS) return false;
    field[count] =
        body.substr(start, space == std::string::npos ? std::string::npos : space - start);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // count is the last field's index: 8 when FIELDS is 9.
  if (count + 1 != FIELDS) return false;
  if (field[0] != "step" || field[2] != "iterations" || field[4] != "u") return false;
  if (!whole_int(field[1], out.step) || !whole_int(field[3], out.iterations)) return false;
  for (int a = 0; a < INPUT_DIM; ++a) {
    if (!whole_double(field[5 + a], out.u[a])) return false;
  }
  return true;
}
