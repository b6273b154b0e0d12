// Checks a problem file and writes its tables, in the layout of the built-in
// ones, with the LQR cache computed by vesk_compute_cache.
//
//   vesk_gen_problem <problem.json> <problem_data.cpp>
//
// Built for the library's dimensions, which the configure step took from the
// same file. Any fault stops it with "problem file <path>: <field>: <what>"
// on stderr, exit status 1, and no output file. The output is replaced only
// when it is a regular file or absent.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vesk.h"

namespace {

using json = nlohmann::json;

constexpr int REF_LENGTH = VESK_REF_LENGTH;

// The user's states. With input-rate limits the build solves z = [x;
// u_prev] for the change of input du, u = u_prev + du:
//   z' = [A B; 0 I] z + [B; I] du,
// so the input box becomes a state box on z's tail and the rate box the
// input box: every box stays a box. The input weight R on u[k] is a state
// weight on z's tail at knot k + 1, the last one (u[N-2]) inside the
// terminal weight.
constexpr int PLANT = VESK_RATE_LIMITED ? STATE_DIM - INPUT_DIM : STATE_DIM;
using PlantVector = Eigen::Matrix<VeskScalar, PLANT, 1>;
using PlantMatrix = Eigen::Matrix<VeskScalar, PLANT, PLANT>;
using PlantInputMatrix = Eigen::Matrix<VeskScalar, PLANT, INPUT_DIM>;

struct Fault {
  std::string field;
  std::string what;
};

// A message quotes the start of a value, never a whole table: at most this
// many bytes, cut where no UTF-8 sequence is split, then "...".
constexpr std::size_t QUOTED_LENGTH = 40;

std::string brief(const std::string& text) {
  if (text.size() <= QUOTED_LENGTH) return text;
  std::size_t end = QUOTED_LENGTH;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

std::string brief(const json& value) {
  return brief(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The parser's messages end with the token it read last, in quotes, which
// may be a whole long string or number.
std::string brief_parse_error(const std::string& what) {
  const std::size_t open = what.find('\'');
  const std::size_t close = what.rfind('\'');
  if (open == std::string::npos || close <= open) return what;
  return what.substr(0, open + 1) + brief(what.substr(open + 1, close - open - 1)) +
         what.substr(close);
}

template <typename Scalar>
std::string shown(Scalar x) {
  std::ostringstream text;
  text << x;
  return text.str();
}

std::string at(const std::string& field, std::size_t index) {
  return field + "[" + std::to_string(index) + "]";
}

#if VESK_SCALAR_IS_FLOAT
// The float nearest to the file's decimal. The parser has rounded it to a
// double already; its shortest decimal form is the text a person or a
// script wrote, and strtof rounds that once.
VeskScalar to_scalar(double x) {
  char text[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  return std::strtof(text, nullptr);
}
#else
VeskScalar to_scalar(double x) { return x; }
#endif

double number(const json& value, const std::string& field) {
  if (!value.is_number()) throw Fault{field, "must be a number, is " + brief(value)};
  const double x = value.get<double>();
  if (!std::isfinite(x)) throw Fault{field, "must be finite"};
  return x;
}

// A table entry: the number in the build's scalar, which must hold it.
VeskScalar entry(const json& value, const std::string& field) {
  const VeskScalar x = to_scalar(number(value, field));
  if (!std::isfinite(x)) throw Fault{field, "is too large for the build's scalar"};
  return x;
}

const json& array(const json& value, const std::string& field, std::size_t length,
                  const char* what) {
  if (!value.is_array()) throw Fault{field, std::string("must be an array of ") + what};
  if (value.size() != length) {
    throw Fault{field, "must have " + std::to_string(length) + " " + what + ", has " +
                           std::to_string(value.size())};
  }
  return value;
}

// rows x cols numbers, as rows of the file.
template <typename Matrix>
void read_rows(const json& value, const std::string& field, Matrix& m) {
  array(value, field, static_cast<std::size_t>(m.rows()), "rows");
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& row = array(value[i], at(field, i), static_cast<std::size_t>(m.cols()), "numbers");
    for (std::size_t j = 0; j < row.size(); ++j)
      m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
          entry(row[j], at(at(field, i), j));
  }
}

template <typename Vector>
void read_vector(const json& value, const std::string& field, Vector& v) {
  array(value, field, static_cast<std::size_t>(v.size()), "numbers");
  for (std::size_t i = 0; i < value.size(); ++i)
    v(static_cast<Eigen::Index>(i)) = entry(value[i], at(field, i));
}

// One number for every element, or one per element.
template <typename Vector>
void read_bound(const json& value, const std::string& field, Vector& v) {
  if (value.is_number()) {
    v.setConstant(entry(value, field));
  } else {
    read_vector(value, field, v);
  }
}

template <typename Vector>
void check_order(const Vector& lower, const Vector& upper, const char* lower_name,
                 const char* upper_name) {
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    if (lower(i) > upper(i)) {
      std::ostringstream what;
      what << "element " << i << " is " << lower(i) << ", above " << upper_name << " " << upper(i);
      throw Fault{lower_name, what.str()};
    }
  }
}

struct Problem {
  double rho;
  StateVector state_min, state_max;
  InputVector input_min, input_max;
  StateVector state_bound_weight = StateVector::Zero();  // absent: every state box hard
  std::vector<VeskScalar> reference;        // row-major, one row of STATE_DIM per time step
  std::vector<VeskScalar> input_reference;  // row-major, one row of INPUT_DIM per time step
  StateVector initial_state;                // the closed loop's first plant state
  std::vector<VeskScalar> input_disturbance;  // row-major, one row of INPUT_DIM per time step
  std::vector<VeskScalar> affine_term;        // row-major, one row of STATE_DIM per time step
  bool affine_varies = false;                 // given as rows rather than one vector
  double dt = 0.0;                          // 0: not given
  std::string name;                         // the file's "name"; empty: not given
  std::vector<std::string> state_names, input_names;
  // "terminal_weight": absent (the stationary one), "lqr", or the matrix.
  bool has_terminal_weight = false;
  bool lqr_terminal_weight = false;
  Eigen::Matrix<double, STATE_DIM, STATE_DIM> terminal_weight;
  // "target": the steady state and input it gives, which fill the references.
  bool has_target = false;
  PlantVector target_state;
  InputVector target_input;
};

// The file's model in the user's variables, before any augmentation.
struct Plant {
  PlantMatrix A;
  PlantInputMatrix B;
  PlantVector Q;
  PlantVector state_min, state_max;
  PlantVector state_bound_weight = PlantVector::Zero();
  InputVector rate_min = InputVector::Constant(VeskScalar(-VESK_INFINITE_BOUND));
  InputVector rate_max = InputVector::Constant(VeskScalar(VESK_INFINITE_BOUND));
  InputVector rate_weight;
  bool rate_given = false;
};

const std::set<std::string> REQUIRED = {
    "A", "B", "Q", "R", "horizon", "state_min", "state_max", "input_min", "input_max"};
const std::set<std::string> OPTIONAL = {"rho",
                                        "reference",
                                        "input_reference",
                                        "terminal_weight",
                                        "name",
                                        "dt",
                                        "state_names",
                                        "input_names",
                                        "state_bound_weight",
                                        "initial_state",
                                        "input_disturbance",
                                        "target",
                                        "input_rate_min",
                                        "input_rate_max",
                                        "input_rate_weight",
                                        "initial_input",
                                        "affine_term",
                                        "S"};

// Labels end up in CSV headers, legends and C string literals: one short line
// of text each. Absent: x0, x1, ... and u0, u1, ...
void read_names(const json& file, const char* key, std::size_t count, const char* stem,
                std::vector<std::string>& names) {
  names.clear();
  if (!file.contains(key)) {
    for (std::size_t i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
    return;
  }
  const json& list = array(file[key], key, count, "names");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string field = at(key, i);
    if (!list[i].is_string()) throw Fault{field, "must be a string, is " + brief(list[i])};
    const std::string name = list[i].get<std::string>();
    if (name.empty() || name.size() > 60) throw Fault{field, "must be 1 to 60 bytes long"};
    for (const char c : name) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) throw Fault{field, "must not hold control characters"};
    }
    names.push_back(name);
  }
}

bool rows_given(const json& value) {
  return value.is_array() && !value.empty() && value[0].is_array();
}

// n x n (m x m) rows, or n (m) numbers for a diagonal. Off its transpose
// by no more than rounding it is made exactly symmetric; beyond that, and
// any definiteness fault, is the cache computation's to report.
template <typename Matrix>
void read_weight(const json& value, const char* field, Matrix& m) {
  if (rows_given(value)) {
    read_rows(value, field, m);
  } else {
    Eigen::Matrix<VeskScalar, Matrix::RowsAtCompileTime, 1> diagonal;
    read_vector(value, field, diagonal);
    m = diagonal.asDiagonal();
  }
  const double largest = double(m.cwiseAbs().maxCoeff());
  if (double((m - m.transpose()).cwiseAbs().maxCoeff()) <= 1e-12 * largest) {
    const Matrix symmetric = (m + m.transpose()) * VeskScalar(0.5);
    m = symmetric;
  }
}

// "Q", "R" and the cross term "S" (n rows of m numbers, zero where
// absent) into the workspace's full weights, the diagonals into Q and R.
void read_full_weights(const json& file, VeskWorkspace& work) {
  if (VESK_RATE_LIMITED) {
    throw Fault{file.contains("S") ? "S" : "Q, R",
                "full weights and a cross term need a model without input-rate limits, whose "
                "state holds the previous input"};
  }
  read_weight(file["Q"], "Q", work.state_weight);
  read_weight(file["R"], "R", work.input_weight);
  work.cross_weight.setZero();
  if (file.contains("S")) read_rows(file["S"], "S", work.cross_weight);
  work.full_weights = 1;
  work.Q = work.state_weight.diagonal();
  work.R = work.input_weight.diagonal();
}

// "lqr", n numbers (a diagonal) or n rows of n numbers. Symmetry and
// definiteness are the stage cache computation's to check.
void read_terminal_weight(const json& value, Problem& problem, const InputVector& work_R) {
  const std::string field = "terminal_weight";
  if (!VESK_STAGE_CACHE) {
    throw Fault{field,
                "needs the per-stage cache (VESK_STAGE_CACHE), which the configure step turns on "
                "for a file with this key"};
  }
  problem.has_terminal_weight = true;
  if (value.is_string()) {
    if (value.get<std::string>() != "lqr") {
      throw Fault{field, "must be \"lqr\", n numbers or n rows of n numbers, is " + brief(value)};
    }
    problem.lqr_terminal_weight = true;
    return;
  }
  PlantMatrix m;
  if (value.is_array() && !value.empty() && value[0].is_array()) {
    read_rows(value, field, m);
  } else {
    PlantVector diagonal;
    read_vector(value, field, diagonal);
    m = diagonal.asDiagonal();
  }
  // The user's terminal weight on x[N-1], and R on u[N-2], which is z's
  // tail at the last knot.
  problem.terminal_weight.setZero();
  problem.terminal_weight.topLeftCorner<PLANT, PLANT>() = m.cast<double>();
  for (int j = PLANT; j < STATE_DIM; ++j) problem.terminal_weight(j, j) = double(work_R(j - PLANT));
}

// "input_rate_min", "input_rate_max": a number or m numbers each, open
// where absent; "input_rate_weight": positive, a number or m numbers,
// needed with either (the change of input is the solver's input, whose
// weight the QP needs positive).
void read_rates(const json& file, Plant& plant) {
  const bool given = file.contains("input_rate_min") || file.contains("input_rate_max") ||
                     file.contains("input_rate_weight");
  if (!given) return;
  if (!VESK_RATE_LIMITED) {
    throw Fault{file.contains("input_rate_min")   ? "input_rate_min"
                : file.contains("input_rate_max") ? "input_rate_max"
                                                  : "input_rate_weight",
                "needs a build configured from this file, which gives the state the previous "
                "input"};
  }
  plant.rate_given = true;
  if (file.contains("input_rate_min"))
    read_bound(file["input_rate_min"], "input_rate_min", plant.rate_min);
  if (file.contains("input_rate_max"))
    read_bound(file["input_rate_max"], "input_rate_max", plant.rate_max);
  check_order(plant.rate_min, plant.rate_max, "input_rate_min", "input_rate_max");
  if (!file.contains("input_rate_weight")) {
    throw Fault{"input_rate_weight",
                "missing: with input-rate limits the change of input is the solver's input, and "
                "the QP needs its weight positive"};
  }
  read_bound(file["input_rate_weight"], "input_rate_weight", plant.rate_weight);
  for (Eigen::Index i = 0; i < plant.rate_weight.size(); ++i) {
    if (!(plant.rate_weight(i) > 0)) {
      throw Fault{at("input_rate_weight", static_cast<std::size_t>(i)),
                  "must be positive (the QP needs its input weight > 0), is " +
                      shown(plant.rate_weight(i))};
    }
  }
}

// "target": n numbers, or {"state": n numbers, "weight": n numbers (the
// state weight Q where absent), "input": m numbers, "input_weight": m
// numbers (zero where absent: the input is free)}. The steady state
// nearest to it inside the boxes (vesk_steady_state) fills the input
// reference, and the state reference where the file gives none.
void read_target(const json& file, VeskWorkspace& work, Problem& problem) {
  if (!file.contains("target")) return;
  const json& value = file["target"];
  PlantVector state;
  PlantVector weight = work.Q.head<PLANT>();
  InputVector input = InputVector::Zero();
  InputVector input_weight = InputVector::Zero();
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      if (key != "state" && key != "weight" && key != "input" && key != "input_weight")
        throw Fault{"target." + brief(key), "unknown key (state, weight, input, input_weight)"};
    }
    if (!value.contains("state")) throw Fault{"target.state", "missing"};
    read_vector(value["state"], "target.state", state);
    if (value.contains("weight")) read_bound(value["weight"], "target.weight", weight);
    if (value.contains("input")) read_vector(value["input"], "target.input", input);
    if (value.contains("input_weight"))
      read_bound(value["input_weight"], "target.input_weight", input_weight);
  } else {
    read_vector(value, "target", state);
  }
  // The boxes as the solve will hold them, at every knot.
  for (int k = 0; k < HORIZON; ++k) {
    work.state_min.col(k) = problem.state_min;
    work.state_max.col(k) = problem.state_max;
  }
  for (int k = 0; k < HORIZON - 1; ++k) {
    work.input_min.col(k) = problem.input_min;
    work.input_max.col(k) = problem.input_max;
  }
  VeskSettings bounds_on = {};
  bounds_on.state_bounds_enabled = 1;
  bounds_on.input_bounds_enabled = 1;
  const VeskSolver records = {&bounds_on, nullptr, &work};
  // With rate limits the steady state is the augmented model's: z's tail
  // is the steady input, aimed at by the input target, and du = 0.
  VeskSteadyTarget target;
  target.C.setIdentity();
  target.y.setZero();
  target.output_weight.setZero();
  target.y.head<PLANT>() = state;
  target.output_weight.head<PLANT>() = weight;
  target.u.setZero();
  target.input_weight.setZero();
#if VESK_RATE_LIMITED
  target.y.tail<INPUT_DIM>() = input;
  target.output_weight.tail<INPUT_DIM>() = input_weight;
#else
  target.u = input;
  target.input_weight = input_weight;
#endif
  if (problem.affine_varies) {
    throw Fault{"target",
                "needs a constant affine_term (n numbers): its steady state is one "
                "point, for one value of the term"};
  }
  for (int i = 0; i < STATE_DIM; ++i)
    target.affine(i) = problem.affine_term[static_cast<std::size_t>(i)];
  StateVector x_ss;
  InputVector u_ss;
  const int code = vesk_steady_state(&records, &target, x_ss.data(), u_ss.data());
  if (code != VESK_OK) throw Fault{"target", vesk_error_message(code)};
  problem.has_target = true;
  problem.target_state = x_ss.head<PLANT>();
#if VESK_RATE_LIMITED
  problem.target_input = x_ss.tail<INPUT_DIM>();
#else
  problem.target_input = u_ss;
#endif
}

void read_problem(const json& file, VeskWorkspace& work, Problem& problem) {
  if (!file.is_object()) throw Fault{"(top level)", "must be one JSON object"};
  for (const auto& item : file.items()) {
    if (!REQUIRED.count(item.key()) && !OPTIONAL.count(item.key())) {
      throw Fault{brief(item.key()), "unknown key (a misspelling? docs/problem-files.md lists the keys)"};
    }
  }
  for (const std::string& key : REQUIRED)
    if (!file.contains(key)) throw Fault{key, "missing"};

  Plant plant;
  read_rows(file["A"], "A", plant.A);
  read_rows(file["B"], "B", plant.B);
  // A matrix for Q or R, or a cross term S, makes the weights full; n (m)
  // numbers alone stay the diagonal they have always been.
  const bool full = rows_given(file["Q"]) || rows_given(file["R"]) || file.contains("S");
  if (full) read_full_weights(file, work);
  InputVector plant_R;
  if (full) {
    plant.Q = work.state_weight.diagonal().head<PLANT>();
    plant_R = work.input_weight.diagonal();
  } else {
    read_vector(file["Q"], "Q", plant.Q);
    read_vector(file["R"], "R", plant_R);
  }
  // The QP the solver converges to is convex only with these signs; the
  // cache computation's rho would make smaller weights look usable. Full
  // weights are checked whole, by the cache computation.
  for (Eigen::Index i = 0; !full && i < plant.Q.size(); ++i) {
    if (!(plant.Q(i) >= 0)) {
      throw Fault{at("Q", static_cast<std::size_t>(i)),
                  "must not be negative (the QP needs Q >= 0), is " + shown(plant.Q(i))};
    }
  }
  for (Eigen::Index i = 0; !full && i < plant_R.size(); ++i) {
    if (!(plant_R(i) > 0)) {
      throw Fault{at("R", static_cast<std::size_t>(i)),
                  "must be positive (the QP needs R > 0), is " + shown(plant_R(i))};
    }
  }
  // Absent: the default penalty, which the adaptive rule moves where it runs.
  problem.rho = file.contains("rho") ? number(file["rho"], "rho") : VESK_DEFAULT_RHO;
  if (!(problem.rho > 0.0)) throw Fault{"rho", "must be positive"};
  const json& horizon = file["horizon"];
  if (!horizon.is_number_integer() || horizon.get<long long>() != HORIZON) {
    throw Fault{"horizon", "must be the whole number " + std::to_string(HORIZON) +
                               " the build was configured with, is " + brief(horizon)};
  }
  read_bound(file["state_min"], "state_min", plant.state_min);
  read_bound(file["state_max"], "state_max", plant.state_max);
  read_bound(file["input_min"], "input_min", problem.input_min);
  read_bound(file["input_max"], "input_max", problem.input_max);
  check_order(plant.state_min, plant.state_max, "state_min", "state_max");
  check_order(problem.input_min, problem.input_max, "input_min", "input_max");
  if (file.contains("state_bound_weight")) {
    read_bound(file["state_bound_weight"], "state_bound_weight", plant.state_bound_weight);
    for (Eigen::Index i = 0; i < plant.state_bound_weight.size(); ++i)
      if (!(plant.state_bound_weight(i) >= 0)) {
        throw Fault{at("state_bound_weight", static_cast<std::size_t>(i)),
                    "must be 0 (a hard box) or a positive weight"};
      }
  }
  read_rates(file, plant);

  // The problem the build solves: the file's own, or the augmented one.
  work.Adyn.setZero();
  work.Bdyn.setZero();
  work.Adyn.topLeftCorner<PLANT, PLANT>() = plant.A;
  work.Bdyn.topRows<PLANT>() = plant.B;
  work.Q.head<PLANT>() = plant.Q;
  problem.state_min.head<PLANT>() = plant.state_min;
  problem.state_max.head<PLANT>() = plant.state_max;
  problem.state_bound_weight.head<PLANT>() = plant.state_bound_weight;
#if VESK_RATE_LIMITED
  work.Adyn.topRightCorner<PLANT, INPUT_DIM>() = plant.B;
  work.Adyn.bottomRightCorner<INPUT_DIM, INPUT_DIM>().setIdentity();
  work.Bdyn.bottomRows<INPUT_DIM>().setIdentity();
  work.Q.tail<INPUT_DIM>() = plant_R;
  work.R = plant.rate_weight;
  // The input box holds u = u_prev + du, z's tail one knot later; the rate
  // box holds du.
  problem.state_min.tail<INPUT_DIM>() = problem.input_min;
  problem.state_max.tail<INPUT_DIM>() = problem.input_max;
  problem.state_bound_weight.tail<INPUT_DIM>().setZero();
  problem.input_min = plant.rate_min;
  problem.input_max = plant.rate_max;
#else
  work.R = plant_R;
#endif
  if (file.contains("terminal_weight"))
    read_terminal_weight(file["terminal_weight"], problem, plant_R);
  if (file.contains("name")) {
    if (!file["name"].is_string()) throw Fault{"name", "must be a string"};
    problem.name = file["name"].get<std::string>();
  }
  if (file.contains("dt")) {
    problem.dt = number(file["dt"], "dt");
    if (!(problem.dt > 0.0)) throw Fault{"dt", "must be positive"};
  }
  read_names(file, "state_names", PLANT, "x", problem.state_names);
  read_names(file, "input_names", INPUT_DIM, "u", problem.input_names);
  // z's tail: the input applied at the step before.
  for (int i = PLANT; i < STATE_DIM; ++i)
    problem.state_names.push_back(problem.input_names[static_cast<std::size_t>(i - PLANT)] +
                                  " previous");
}

// The references and the closed loop's start, after the cache: a target's
// steady state is worth computing only for a model the cache accepts.
// "affine_term": c in x[k+1] = A x[k] + B u[k] + c[k], n numbers at every
// step or one row of n per reference step (a forecast); absent: zero. With
// rate limits the previous input's rows get none.
void read_affine_term(const json& file, Problem& problem) {
  problem.affine_term.assign(static_cast<std::size_t>(REF_LENGTH) * STATE_DIM, VeskScalar(0));
  if (!file.contains("affine_term")) return;
  const json& value = file["affine_term"];
  auto store = [&](std::size_t k, const PlantVector& c) {
    for (std::size_t i = 0; i < PLANT; ++i)
      problem.affine_term[k * STATE_DIM + i] = c(static_cast<Eigen::Index>(i));
  };
  PlantVector c;
  if (value.is_array() && !value.empty() && value[0].is_array()) {
    const json& rows = array(value, "affine_term", REF_LENGTH, "rows (one per reference step)");
    for (std::size_t k = 0; k < rows.size(); ++k) {
      read_vector(rows[k], at("affine_term", k), c);
      store(k, c);
    }
    problem.affine_varies = true;
  } else {
    read_vector(value, "affine_term", c);
    for (std::size_t k = 0; k < static_cast<std::size_t>(REF_LENGTH); ++k) store(k, c);
  }
  // What the solve refuses as an infinity, the build refuses here.
  for (const VeskScalar entry : problem.affine_term)
    if (!(std::abs(entry) < VeskScalar(VESK_INFINITE_BOUND)))
      throw Fault{"affine_term", "holds a value at or beyond 1e20 in magnitude"};
}

void read_references(const json& file, VeskWorkspace& work, Problem& problem) {
  read_affine_term(file, problem);
  read_target(file, work, problem);

  // Absent: the target's steady state, or the zero state, at every step.
  std::vector<VeskScalar> plant_reference(static_cast<std::size_t>(REF_LENGTH) * PLANT,
                                          VeskScalar(0));
  for (std::size_t k = 0; problem.has_target && k < static_cast<std::size_t>(REF_LENGTH); ++k)
    for (std::size_t i = 0; i < PLANT; ++i)
      plant_reference[k * PLANT + i] = problem.target_state(static_cast<Eigen::Index>(i));
  if (file.contains("reference")) {
    const json& rows = array(file["reference"], "reference", REF_LENGTH, "rows");
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const json& row = array(rows[k], at("reference", k), PLANT, "numbers");
      for (std::size_t i = 0; i < row.size(); ++i)
        plant_reference[k * PLANT + i] = entry(row[i], at(at("reference", k), i));
    }
  }
  // Absent: the target's steady input, or zero. One row of m numbers for
  // every step, or the same m numbers at every step.
  std::vector<VeskScalar> plant_input_reference(static_cast<std::size_t>(REF_LENGTH) * INPUT_DIM,
                                                VeskScalar(0));
  for (std::size_t k = 0; problem.has_target && k < static_cast<std::size_t>(REF_LENGTH); ++k)
    for (std::size_t i = 0; i < INPUT_DIM; ++i)
      plant_input_reference[k * INPUT_DIM + i] = problem.target_input(static_cast<Eigen::Index>(i));
  if (file.contains("input_reference")) {
    if (problem.has_target) {
      throw Fault{"input_reference",
                  "must not be given with a target, whose steady input fills it"};
    }
    const json& value = file["input_reference"];
    if (value.is_array() && !value.empty() && value[0].is_array()) {
      const json& rows =
          array(value, "input_reference", REF_LENGTH, "rows (one per reference step)");
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const json& row = array(rows[k], at("input_reference", k), INPUT_DIM, "numbers");
        for (std::size_t i = 0; i < row.size(); ++i)
          plant_input_reference[k * INPUT_DIM + i] = entry(row[i], at(at("input_reference", k), i));
      }
    } else {
      InputVector constant;
      read_vector(value, "input_reference", constant);
      for (std::size_t k = 0; k < static_cast<std::size_t>(REF_LENGTH); ++k)
        for (std::size_t i = 0; i < INPUT_DIM; ++i)
          plant_input_reference[k * INPUT_DIM + i] = constant(static_cast<Eigen::Index>(i));
    }
  }
  // The closed loop's first plant state. Absent: the reference's first row.
  PlantVector initial_state;
  for (Eigen::Index i = 0; i < PLANT; ++i)
    initial_state(i) = plant_reference[static_cast<std::size_t>(i)];
  if (file.contains("initial_state")) {
    read_vector(file["initial_state"], "initial_state", initial_state);
  }
  problem.initial_state.head<PLANT>() = initial_state;
  problem.reference.assign(static_cast<std::size_t>(REF_LENGTH) * STATE_DIM, VeskScalar(0));
  problem.input_reference.assign(static_cast<std::size_t>(REF_LENGTH) * INPUT_DIM, VeskScalar(0));
  for (std::size_t k = 0; k < static_cast<std::size_t>(REF_LENGTH); ++k) {
    for (std::size_t i = 0; i < PLANT; ++i)
      problem.reference[k * STATE_DIM + i] = plant_reference[k * PLANT + i];
#if VESK_RATE_LIMITED
    // z's tail at step k is u[k-1]: its reference is the input reference
    // one step earlier (step 0 has none before it, and takes its own); the
    // change of input aims at zero.
    const std::size_t previous = k == 0 ? 0 : k - 1;
    for (std::size_t i = 0; i < INPUT_DIM; ++i)
      problem.reference[k * STATE_DIM + PLANT + i] =
          plant_input_reference[previous * INPUT_DIM + i];
#else
    for (std::size_t i = 0; i < INPUT_DIM; ++i)
      problem.input_reference[k * INPUT_DIM + i] = plant_input_reference[k * INPUT_DIM + i];
#endif
  }
#if VESK_RATE_LIMITED
  // The input applied before the loop starts. Absent: the input
  // reference's first row, as if the plant had been held there.
  InputVector initial_input;
  for (Eigen::Index i = 0; i < INPUT_DIM; ++i)
    initial_input(i) = plant_input_reference[static_cast<std::size_t>(i)];
  if (file.contains("initial_input")) {
    read_vector(file["initial_input"], "initial_input", initial_input);
  }
  problem.initial_state.tail<INPUT_DIM>() = initial_input;
#else
  if (file.contains("initial_input")) {
    throw Fault{"initial_input",
                "is the input before the first step of a rate-limited loop; this "
                "file limits no input rate"};
  }
#endif
  // Added to the command the plant receives at each step of the closed loop:
  // one row of m numbers per step, up to one per reference step; the steps
  // after the last row get none.
  problem.input_disturbance.assign(static_cast<std::size_t>(REF_LENGTH) * INPUT_DIM, VeskScalar(0));
  if (file.contains("input_disturbance")) {
    const json& rows = file["input_disturbance"];
    if (!rows.is_array() || rows.empty() || rows.size() > static_cast<std::size_t>(REF_LENGTH)) {
      throw Fault{"input_disturbance", "must be an array of 1 to " + std::to_string(REF_LENGTH) +
                                           " rows (one per reference step)"};
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const json& row = array(rows[k], at("input_disturbance", k), INPUT_DIM, "numbers");
      for (std::size_t i = 0; i < row.size(); ++i)
        problem.input_disturbance[k * INPUT_DIM + i] =
            entry(row[i], at(at("input_disturbance", k), i));
    }
  }
}

// A literal that reads back as the same scalar: "%.17g" for a double; for a
// float "%.9g" with the suffix f, so that the compiler rounds the decimal
// straight to float and not to double first.
std::string decimal(VeskScalar x) {
  char text[40];
#if VESK_SCALAR_IS_FLOAT
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(x));
  std::string literal = text;
  if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
  return literal + "f";
#else
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
#endif
}

// One row per line, row-major.
template <typename Matrix>
void write_table(std::ostream& out, const char* name, const char* extent, const Matrix& m) {
  out << "const VeskScalar " << name << "[" << extent << "] = {\n";
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    out << "   ";
    for (Eigen::Index j = 0; j < m.cols(); ++j) out << " " << decimal(m(i, j)) << ",";
    out << "\n";
  }
  out << "};\n\n";
}

// A C string literal of any bytes: printable ASCII as it is, the rest as
// three-digit octal escapes, which, unlike \x, end where they should.
std::string string_literal(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

void write_names(std::ostream& out, const char* name, const char* extent,
                 const std::vector<std::string>& names) {
  out << "const char* const " << name << "[" << extent << "] = {\n";
  for (const std::string& label : names) out << "    " << string_literal(label) << ",\n";
  out << "};\n\n";
}

template <typename Vector>
void write_vector(std::ostream& out, const char* name, const char* extent, const Vector& v) {
  write_table(out, name, extent, v.transpose());
}

std::string tables(const VeskCache& cache, const VeskWorkspace& work, const Problem& problem) {
  std::ostringstream out;
  out << "// Generated from a problem file by tools/gen_problem.cpp; do not edit.\n"
         "// Every matrix is row-major, one row per line; the cache was computed by\n"
         "// vesk_compute_cache (and vesk_compute_stage_cache) for this rho.\n\n"
         "#include \"problem_data.h\"\n\n";
  out << "const VeskScalar rho_value = " << decimal(cache.rho) << ";\n\n";
  write_table(out, "Adyn_data", "STATE_DIM * STATE_DIM", work.Adyn);
  write_table(out, "Bdyn_data", "STATE_DIM * INPUT_DIM", work.Bdyn);
  write_vector(out, "input_min_data", "INPUT_DIM", problem.input_min);
  write_vector(out, "input_max_data", "INPUT_DIM", problem.input_max);
  write_vector(out, "state_min_data", "STATE_DIM", problem.state_min);
  write_vector(out, "state_max_data", "STATE_DIM", problem.state_max);
  write_vector(out, "state_bound_weight_data", "STATE_DIM", problem.state_bound_weight);
  write_vector(out, "Q_data", "STATE_DIM", work.Q);
  write_vector(out, "R_data", "INPUT_DIM", work.R);
  out << "const int full_weights_value = " << work.full_weights << ";\n\n";
  write_table(out, "state_weight_data", "STATE_DIM * STATE_DIM", work.state_weight);
  write_table(out, "input_weight_data", "INPUT_DIM * INPUT_DIM", work.input_weight);
  write_table(out, "cross_weight_data", "STATE_DIM * INPUT_DIM", work.cross_weight);
  // The shortest decimal that reads back as dt: the number the file wrote.
  char dt[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(dt, sizeof dt, "%.*g", digits, problem.dt);
    if (std::strtod(dt, nullptr) == problem.dt) break;
  }
  out << "const double dt_value = " << dt << ";\n\n";
  out << "const char* const problem_title_data = " << string_literal(problem.name) << ";\n\n";
  write_names(out, "state_names_data", "STATE_DIM", problem.state_names);
  write_names(out, "input_names_data", "INPUT_DIM", problem.input_names);
  write_table(out, "Kinf_data", "INPUT_DIM * STATE_DIM", cache.Kinf);
  write_table(out, "Pinf_data", "STATE_DIM * STATE_DIM", cache.Pinf);
  write_table(out, "Quu_inv_data", "INPUT_DIM * INPUT_DIM", cache.Quu_inv);
  write_table(out, "AmBKt_data", "STATE_DIM * STATE_DIM", cache.AmBKt);
  // Reference rows may be many: mapped, not copied into a fixed-size matrix.
  constexpr int ORDER = STATE_DIM == 1 ? Eigen::ColMajor : Eigen::RowMajor;
  const Eigen::Map<const Eigen::Matrix<VeskScalar, Eigen::Dynamic, STATE_DIM, ORDER>> reference(
      problem.reference.data(), REF_LENGTH, STATE_DIM);
  write_table(out, "Xref_data", "REF_LENGTH * STATE_DIM", reference);
  constexpr int INPUT_ORDER = INPUT_DIM == 1 ? Eigen::ColMajor : Eigen::RowMajor;
  const Eigen::Map<const Eigen::Matrix<VeskScalar, Eigen::Dynamic, INPUT_DIM, INPUT_ORDER>>
      input_reference(problem.input_reference.data(), REF_LENGTH, INPUT_DIM);
  write_table(out, "Uref_data", "REF_LENGTH * INPUT_DIM", input_reference);
  write_vector(out, "initial_state_data", "STATE_DIM", problem.initial_state);
  const Eigen::Map<const Eigen::Matrix<VeskScalar, Eigen::Dynamic, INPUT_DIM, INPUT_ORDER>>
      input_disturbance(problem.input_disturbance.data(), REF_LENGTH, INPUT_DIM);
  write_table(out, "input_disturbance_data", "REF_LENGTH * INPUT_DIM", input_disturbance);
  const Eigen::Map<const Eigen::Matrix<VeskScalar, Eigen::Dynamic, STATE_DIM, ORDER>> affine_term(
      problem.affine_term.data(), REF_LENGTH, STATE_DIM);
  write_table(out, "affine_term_data", "REF_LENGTH * STATE_DIM", affine_term);
#if VESK_STAGE_CACHE
  // Stage after stage, each matrix row-major.
  auto stages = [&](const char* name, const char* extent, auto matrix_of) {
    out << "const VeskScalar " << name << "[" << extent << "] = {\n";
    for (int k = 0; k < HORIZON - 1; ++k) {
      const auto& m = matrix_of(cache.stage[k]);
      out << "    // stage " << k << "\n";
      for (Eigen::Index i = 0; i < m.rows(); ++i) {
        out << "   ";
        for (Eigen::Index j = 0; j < m.cols(); ++j) out << " " << decimal(m(i, j)) << ",";
        out << "\n";
      }
    }
    out << "};\n\n";
  };
  stages(
      "stage_K_data", "(HORIZON - 1) * INPUT_DIM * STATE_DIM",
      [](const VeskStage& s) -> const auto& { return s.K; });
  stages(
      "stage_Quu_inv_data", "(HORIZON - 1) * INPUT_DIM * INPUT_DIM",
      [](const VeskStage& s) -> const auto& { return s.Quu_inv; });
  stages(
      "stage_AmBKt_data", "(HORIZON - 1) * STATE_DIM * STATE_DIM",
      [](const VeskStage& s) -> const auto& { return s.AmBKt; });
  write_table(out, "QN_data", "STATE_DIM * STATE_DIM", cache.QN);
  write_table(out, "terminal_linear_data", "STATE_DIM * STATE_DIM", cache.terminal_linear);
#endif
  return out.str();
}

// A problem file nests three levels deep: the object, a table, the table's
// rows. The parser needs no recursion for deeper values, but quoting one in
// a message would recurse as deep as it goes, and none can be a table.
constexpr int MAX_DEPTH = 3;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The file's JSON; a fault when it cannot be read or nests too deep. C
// stdio, because a stream that reads a directory throws out of the parser.
json read_json(const std::string& path) {
  const std::unique_ptr<std::FILE, CloseFile> in(std::fopen(path.c_str(), "rb"));
  if (!in) throw Fault{"(file)", std::string("cannot be read: ") + std::strerror(errno)};
  std::string key = "(top level)";  // the member being read, to name in a fault
  const json::parser_callback_t depth_check = [&key](int depth, json::parse_event_t event,
                                                     json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) key = brief(parsed.get<std::string>());
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= MAX_DEPTH) {
      throw Fault{key, "nests deeper than a table's rows of numbers"};
    }
    return true;
  };
  try {
    return json::parse(in.get(), depth_check, true, false);
  } catch (const json::exception&) {
    // A failed read looks like the end of the input to the parser.
    const int error = errno;
    if (std::ferror(in.get())) {
      throw Fault{"(file)", std::string("cannot be read: ") + std::strerror(error)};
    }
    throw;
  }
}

// rename() replaces whatever stands at the name, and writing a temporary
// that is a symlink writes through it: only a regular file, or none, may be
// replaced.
bool replaceable(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, error).type();
  return type == std::filesystem::file_type::not_found ||
         type == std::filesystem::file_type::regular;
}

VeskSettings settings;
VeskCache cache;
VeskWorkspace work;
VeskSolver solver = {&settings, &cache, &work};
Problem problem;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <problem.json> <problem_data.cpp>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  try {
    const json file = read_json(path);
    read_problem(file, work, problem);
    // The penalty as the solver will hold it, so that the cache matches it.
    const int code = vesk_compute_cache(&solver, static_cast<double>(to_scalar(problem.rho)));
    if (code != VESK_OK) {
      throw Fault{work.full_weights != 0 ? "A, B, Q, R, S, rho" : "A, B, Q, R, rho",
                  std::string("no LQR cache: ") + vesk_error_message(code)};
    }
#if VESK_STAGE_CACHE
    // Without a terminal weight vesk_compute_cache has filled the stages for
    // the stationary one.
    if (problem.has_terminal_weight) {
      if (problem.lqr_terminal_weight) {
        const int lqr = vesk_lqr_terminal_weight(&solver, problem.terminal_weight.data());
        if (lqr != VESK_OK) {
          throw Fault{"terminal_weight",
                      std::string("no LQR cost-to-go without rho: ") + vesk_error_message(lqr)};
        }
      }
      const int stages = vesk_compute_stage_cache(&solver, problem.terminal_weight.data());
      if (stages != VESK_OK) throw Fault{"terminal_weight", vesk_error_message(stages)};
    }
#endif
    read_references(file, work, problem);
  } catch (const Fault& fault) {
    std::fprintf(stderr, "problem file %s: %s: %s\n", path.c_str(), fault.field.c_str(),
                 fault.what.c_str());
    return 1;
  } catch (const json::exception& error) {
    std::fprintf(stderr, "problem file %s: not valid JSON: %s\n", path.c_str(),
                 brief_parse_error(error.what()).c_str());
    return 1;
  }

  // Written whole to a temporary name first, so that a failed write leaves
  // no table file that the build would take for a good one.
  const std::string output = argv[2];
  const std::string temporary = output + ".tmp";
  for (const std::string& name : {output, temporary}) {
    if (!replaceable(name)) {
      std::fprintf(stderr, "%s: exists and is not a regular file: not replaced\n", name.c_str());
      return 1;
    }
  }
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << tables(cache, work, problem);
    out.close();
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", temporary.c_str());
      std::remove(temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::perror(output.c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}
