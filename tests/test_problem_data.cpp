// The embedded tables against the relations they must satisfy, and their
// loading into the records.

// vesk.h before any other Eigen header: it silences a compiler's false
// positive in Eigen's AVX-512 code.
#include "vesk.h"
// The rest in the usual order.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "problem_data.h"
#include "test_support.h"

namespace {

#if !VESK_SCALAR_IS_FLOAT
// The relations below hold for the decimals, which a double build stores
// exactly as written; a float build checks that it stores the nearest float
// to each decimal (at the end of the file), and the double build in CI checks
// the decimals themselves.

using Matrix12 = Eigen::Matrix<double, STATE_DIM, STATE_DIM>;
using Matrix12x4 = Eigen::Matrix<double, STATE_DIM, INPUT_DIM>;
using Matrix4 = Eigen::Matrix<double, INPUT_DIM, INPUT_DIM>;
using Matrix4x12 = Eigen::Matrix<double, INPUT_DIM, STATE_DIM>;

constexpr double h = 0.05;
constexpr double g = 9.81;

const Matrix12 A = read_table<Matrix12>(Adyn_data);
const Matrix12x4 B = read_table<Matrix12x4>(Bdyn_data);
const Matrix4x12 K = read_table<Matrix4x12>(Kinf_data);
const Matrix12 P = read_table<Matrix12>(Pinf_data);
const Matrix4 Quu_inv = read_table<Matrix4>(Quu_inv_data);
const Matrix12 AmBKt = read_table<Matrix12>(AmBKt_data);

Matrix12 state_weight() {
  Matrix12 M = Matrix12::Identity() * rho_value;
  for (int i = 0; i < STATE_DIM; ++i) M(i, i) += Q_data[i];
  return M;
}

Matrix4 input_weight() {
  Matrix4 N = Matrix4::Identity() * rho_value;
  for (int i = 0; i < INPUT_DIM; ++i) N(i, i) += R_data[i];
  return N;
}

double max_abs(const Eigen::MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

// The continuous-time chain that A and B discretise.
Matrix12 continuous_model() {
  Matrix12 Ac = Matrix12::Zero();
  for (int i = 0; i < 3; ++i) {
    Ac(i, 6 + i) = 1.0;      // position <- velocity
    Ac(3 + i, 9 + i) = 0.5;  // attitude parameter <- half the rate
  }
  Ac(6, 4) = 2.0 * g;   // velocity 0 <- attitude parameter 1
  Ac(7, 3) = -2.0 * g;  // velocity 1 <- attitude parameter 0
  return Ac;
}

TEST(ProblemData, model_is_the_zero_order_hold_discretisation_of_the_chain) {
  const Matrix12 Ac = continuous_model();
  // Ac is nilpotent, so the exponential series ends after a few terms.
  Matrix12 expA = Matrix12::Identity();
  Matrix12 integral = Matrix12::Identity() * h;  // sum of Ac^k h^(k+1) / (k+1)!
  Matrix12 term = Matrix12::Identity();
  double factorial = 1.0;
  for (int k = 1; k < 8; ++k) {
    term = term * Ac;
    factorial *= k;
    expA += term * std::pow(h, k) / factorial;
    integral += term * std::pow(h, k + 1) / (factorial * (k + 1));
  }
  EXPECT_LE(max_abs(A - expA), 5e-8) << "entries are rounded to 7 decimals";

  // Inputs drive the vertical velocity and the rates only: rows 8..11 of Bc.
  Matrix12x4 Bc = Matrix12x4::Zero();
  Bc.bottomRows<4>() = B.bottomRows<4>() / h;
  EXPECT_LE(max_abs(B - integral * Bc), 1e-7);
  for (int j = 0; j < INPUT_DIM; ++j) {
    EXPECT_EQ(B(8, j), 0.2102143);
    EXPECT_EQ(B(2, j), 0.0052554);
  }
}

TEST(ProblemData, feedback_tables_are_the_lqr_solution) {
  const Matrix12 M = state_weight();
  const Matrix4 N = input_weight();
  // The exact Riccati solution, by iterating from the stored one.
  Matrix12 X = P;
  for (int n = 0; n < 20000; ++n) {
    const Matrix4 H = N + B.transpose() * X * B;
    const Matrix12 next =
        M + A.transpose() * X * A - A.transpose() * X * B * H.ldlt().solve(B.transpose() * X * A);
    const double change = max_abs(next - X);
    X = 0.5 * (next + next.transpose());
    if (change < 1e-10) break;
  }
  const Matrix4 H = N + B.transpose() * X * B;
  const Matrix4x12 K_exact = H.ldlt().solve(B.transpose() * X * A);
  EXPECT_LE(max_abs(P - X), 0.004);
  EXPECT_GT(X.maxCoeff(), 4800.0);
  EXPECT_LE(max_abs(K - K_exact), 2e-6);

  // Quu_inv and AmBKt from the stored tables.
  const Matrix4 Quu = N + B.transpose() * P * B;
  EXPECT_LE(max_abs(Quu.inverse() - Quu_inv), 7e-8);
  // Entry errors of 7e-8 are magnified by the size of the Hessian's rows.
  EXPECT_LE(max_abs(Quu_inv * Quu - Matrix4::Identity()),
            7e-8 * Quu.cwiseAbs().rowwise().sum().maxCoeff());
  EXPECT_LE(max_abs((A - B * K).transpose() - AmBKt), 1.5e-6);
  EXPECT_LE(max_abs(M + A.transpose() * P * (A - B * K) - P), 8e-4);

  const Eigen::EigenSolver<Matrix12> closed_loop(A - B * K);
  const double radius = closed_loop.eigenvalues().cwiseAbs().maxCoeff();
  EXPECT_LT(radius, 1.0);
  EXPECT_NEAR(radius, 0.9, 0.05);
}

TEST(ProblemData, symmetric_tables_are_symmetric_to_the_bit) {
  EXPECT_TRUE(P == P.transpose());
  EXPECT_TRUE(Quu_inv == Quu_inv.transpose());
  EXPECT_GT(Eigen::LLT<Matrix4>(Quu_inv).info() == Eigen::Success, 0);
}

TEST(ProblemData, weights) {
  EXPECT_EQ(rho_value, 5.0);
  EXPECT_EQ(Q_data[5], 400.0);
  EXPECT_EQ(Q_data[9], 2.0408163);
  EXPECT_EQ(Q_data[10], 2.0408163);
  for (int i : {0, 1, 2}) EXPECT_EQ(Q_data[i], 100.0);
  for (int i : {3, 4, 6, 7, 8, 11}) EXPECT_EQ(Q_data[i], 4.0);
  for (int i = 0; i < INPUT_DIM; ++i) EXPECT_EQ(R_data[i], 4.0);
}

TEST(ProblemData, reference_moves_position_one_to_four_at_height_one) {
  for (int k = 0; k < REF_LENGTH; ++k) {
    const double* row = &Xref_data[k * STATE_DIM];
    char decimal[32];
    std::snprintf(decimal, sizeof decimal, "%.7f", k / 75.0);
    EXPECT_EQ(row[1], std::strtod(decimal, nullptr)) << "row " << k;
    EXPECT_EQ(row[2], 1.0);
    EXPECT_EQ(row[7], k < REF_LENGTH - 1 ? 0.2666667 : 0.0) << "row " << k;
    for (int i : {0, 3, 4, 5, 6, 8, 9, 10, 11}) EXPECT_EQ(row[i], 0.0) << "row " << k;
  }
  // Not a sum of 0.0133333 steps.
  EXPECT_EQ(Xref_data[2 * STATE_DIM + 1], 0.0266667);
}

// The library's own cache computation on the built-in model lands within the
// accuracy the stored tables claim against the exact solution.
TEST(ProblemData, computed_cache_lies_within_the_stored_tables_accuracy) {
  TestRecords t;
  vesk_load_problem(&t.cache, &t.work);
  ASSERT_EQ(vesk_compute_cache(&t.solver, rho_value), VESK_OK);
  const VeskCache& c = t.cache;
  const double dK = max_abs(c.Kinf - K);
  const double dP = max_abs(c.Pinf - P);
  const double dQuu = max_abs(c.Quu_inv - Quu_inv);
  const double dF = max_abs(c.AmBKt - AmBKt);
  EXPECT_LE(dK, 2e-6);
  EXPECT_LE(dP, 0.004);
  EXPECT_LE(dQuu, 7e-8);
  // The stored AmBKt is within 1.5e-6 of (A - B Kinf_data)^T, and Kinf_data
  // within 2e-6 of the exact gain; B's rows carry that into AmBKt.
  EXPECT_LE(dF, 1.5e-6 + 2e-6 * B.cwiseAbs().rowwise().sum().maxCoeff());
  std::printf("computed - stored: Kinf %.2e, Pinf %.2e, Quu_inv %.2e, AmBKt %.2e\n", dK, dP, dQuu,
              dF);
}

// problems/quadrotor.json is the built-in problem, decimal for decimal, so a
// build configured with it solves the same problem.
TEST(ProblemData, quadrotor_file_holds_the_built_in_tables) {
  std::ifstream in(VESK_PROBLEMS "/quadrotor.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json file = nlohmann::json::parse(in);
  auto expect_rows = [&](const char* key, const double* table, int rows, int cols) {
    ASSERT_EQ(file.at(key).size(), static_cast<std::size_t>(rows)) << key;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        EXPECT_EQ(file.at(key).at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j)),
                  table[i * cols + j])
            << key << "[" << i << "][" << j << "]";
  };
  expect_rows("A", Adyn_data, STATE_DIM, STATE_DIM);
  expect_rows("B", Bdyn_data, STATE_DIM, INPUT_DIM);
  for (int i = 0; i < STATE_DIM; ++i)
    EXPECT_EQ(file.at("Q").at(static_cast<std::size_t>(i)), Q_data[i]);
  for (int i = 0; i < INPUT_DIM; ++i)
    EXPECT_EQ(file.at("R").at(static_cast<std::size_t>(i)), R_data[i]);
  expect_rows("reference", Xref_data, REF_LENGTH, STATE_DIM);
  EXPECT_EQ(file.at("rho"), rho_value);
  EXPECT_EQ(file.at("horizon"), 10);
  EXPECT_EQ(file.at("state_min"), -5.0);
  EXPECT_EQ(file.at("state_max"), 5.0);
  EXPECT_EQ(file.at("input_min"), -0.5);
  EXPECT_EQ(file.at("input_max"), 0.5);
  EXPECT_EQ(file.at("dt"), dt_value);
  EXPECT_EQ(file.at("name"), problem_title_data);
  for (int i = 0; i < STATE_DIM; ++i)
    EXPECT_EQ(file.at("state_names").at(static_cast<std::size_t>(i)), state_names_data[i]);
  for (int i = 0; i < INPUT_DIM; ++i)
    EXPECT_EQ(file.at("input_names").at(static_cast<std::size_t>(i)), input_names_data[i]);
}

TEST(ProblemData, bounds_are_half_a_unit_on_inputs_and_five_on_states) {
  for (int a = 0; a < INPUT_DIM; ++a) {
    EXPECT_EQ(input_min_data[a], -0.5);
    EXPECT_EQ(input_max_data[a], 0.5);
  }
  for (int i = 0; i < STATE_DIM; ++i) {
    EXPECT_EQ(state_min_data[i], -5.0);
    EXPECT_EQ(state_max_data[i], 5.0);
  }
}

TEST(ProblemData, kinf_is_read_row_major) {
  TestRecords t;
  vesk_load_problem(&t.cache, &t.work);
  // The entries where a column-major reading would differ.
  EXPECT_EQ(t.cache.Kinf(1, 0), 0.1079494);
  EXPECT_EQ(t.cache.Kinf(0, 1), 0.0804349);
  EXPECT_EQ(t.cache.AmBKt(0, 10), -3.2123337);
  EXPECT_EQ(t.work.Adyn(6, 4), 0.981);
}

#else

// The float nearest to the decimal: strtof rounds once, from the text.
TEST(ProblemData, every_entry_is_the_float_nearest_to_its_decimal) {
  std::ifstream in(VESK_SOURCE_DIR "/src/problem_data.cpp");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  struct Table {
    const char* name;
    const VeskScalar* data;
    int size;
  };
  const Table tables[] = {{"rho_value", &rho_value, 1},
                          {"Adyn_data", Adyn_data, STATE_DIM * STATE_DIM},
                          {"Bdyn_data", Bdyn_data, STATE_DIM * INPUT_DIM},
                          {"input_min_data", input_min_data, INPUT_DIM},
                          {"input_max_data", input_max_data, INPUT_DIM},
                          {"state_min_data", state_min_data, STATE_DIM},
                          {"state_max_data", state_max_data, STATE_DIM},
                          {"Q_data", Q_data, STATE_DIM},
                          {"R_data", R_data, INPUT_DIM},
                          {"Kinf_data", Kinf_data, INPUT_DIM * STATE_DIM},
                          {"Pinf_data", Pinf_data, STATE_DIM * STATE_DIM},
                          {"Quu_inv_data", Quu_inv_data, INPUT_DIM * INPUT_DIM},
                          {"AmBKt_data", AmBKt_data, STATE_DIM * STATE_DIM},
                          {"Xref_data", Xref_data, REF_LENGTH * STATE_DIM}};
  const std::regex number(R"([-+]?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?)");
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    // The decimals between "<name>... = " and the ";" that ends the definition.
    const std::size_t name = source.find(std::string("VeskScalar ") + table.name);
    ASSERT_NE(name, std::string::npos);
    const std::size_t start = source.find('=', name) + 1;
    const std::string body = source.substr(start, source.find(';', start) - start);
    int index = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), number);
         it != std::sregex_iterator(); ++it, ++index) {
      ASSERT_LT(index, table.size);
      const float nearest = std::strtof(it->str().c_str(), nullptr);
      EXPECT_TRUE(same_bits(table.data[index], nearest))
          << "entry " << index << ": " << it->str() << " is stored as " << table.data[index];
    }
    EXPECT_EQ(index, table.size);
  }
}

#endif

}  // namespace
