// vesk_compute_cache against caches computed independently (scipy), against
// the relations that define the cache, and every refusal.

// vesk.h before any other Eigen header: it silences a compiler's false
// positive in Eigen's AVX-512 code.
#include "vesk.h"
// The rest in the usual order.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "admm_internal.h"
#include "test_support.h"

namespace {

using StateMatrix = Eigen::Matrix<double, STATE_DIM, STATE_DIM>;
using Long = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

template <typename M>
M rows_from(const nlohmann::json& rows) {
  M m;
  for (int i = 0; i < m.rows(); ++i)
    for (int j = 0; j < m.cols(); ++j)
      m(i, j) = rows.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j)).get<double>();
  return m;
}

template <typename V>
V vector_from(const nlohmann::json& values) {
  V v;
  for (int i = 0; i < v.size(); ++i) v(i) = values.at(static_cast<std::size_t>(i)).get<double>();
  return v;
}

template <typename M, typename E>
double relative_difference(const M& actual, const E& expected) {
  return (actual.template cast<double>() - expected).cwiseAbs().maxCoeff() /
         expected.cwiseAbs().maxCoeff();
}

// The cache's defining relations, evaluated in long double from its fields.
struct Relations {
  // max |M + A'P(A - BK) - P| / max |P|, with K computed from P itself
  double riccati;
  // The other two relations, each against the rounding bound of its own
  // products: max |error| / max (|Quu_inv| |B'PA|), and with |A| + |B| |Kinf|.
  double gain;
  double closed_loop;
  double inverse;  // max |Quu_inv (N + B'PB) - I|
  double radius;   // spectral radius of A - B Kinf
};

Relations relations(const VeskCache& c, const VeskWorkspace& w) {
  const Long A = w.Adyn.cast<long double>(), B = w.Bdyn.cast<long double>();
  const Long P = c.Pinf.cast<long double>(), K = c.Kinf.cast<long double>();
  Long M = Long::Zero(STATE_DIM, STATE_DIM), N = Long::Zero(INPUT_DIM, INPUT_DIM);
  const long double rho = c.rho;
  for (int i = 0; i < STATE_DIM; ++i) M(i, i) = static_cast<long double>(w.Q(i)) + rho;
  for (int i = 0; i < INPUT_DIM; ++i) N(i, i) = static_cast<long double>(w.R(i)) + rho;
  const Long H = N + B.transpose() * P * B;
  const Long K_exact = H.inverse() * B.transpose() * P * A;
  const Long residual = M + A.transpose() * P * (A - B * K_exact) - P;
  Relations r;
  r.riccati = static_cast<double>(residual.cwiseAbs().maxCoeff() / P.cwiseAbs().maxCoeff());
  const Long BtPA = B.transpose() * P * A;
  const Long gain = c.Quu_inv.cast<long double>() * BtPA;
  const Long gain_scale = c.Quu_inv.cast<long double>().cwiseAbs() * BtPA.cwiseAbs();
  r.gain = static_cast<double>((K - gain).cwiseAbs().maxCoeff() / gain_scale.maxCoeff());
  r.inverse =
      static_cast<double>((c.Quu_inv.cast<long double>() * H - Long::Identity(INPUT_DIM, INPUT_DIM))
                              .cwiseAbs()
                              .maxCoeff());
  const Long closed = (A - B * K).transpose();
  const Long closed_scale = A.cwiseAbs() + B.cwiseAbs() * K.cwiseAbs();
  r.closed_loop = static_cast<double>((c.AmBKt.cast<long double>() - closed).cwiseAbs().maxCoeff() /
                                      closed_scale.maxCoeff());
  const Eigen::MatrixXd F = (w.Adyn - w.Bdyn * c.Kinf).cast<double>();
  r.radius = Eigen::EigenSolver<Eigen::MatrixXd>(F).eigenvalues().cwiseAbs().maxCoeff();
  return r;
}

// The cache's fields in double, as the reference data gives them.
struct DoubleCache {
  Eigen::Matrix<double, INPUT_DIM, STATE_DIM> Kinf;
  StateMatrix Pinf;
  Eigen::Matrix<double, INPUT_DIM, INPUT_DIM> Quu_inv;
  StateMatrix AmBKt;
};

struct Model {
  std::string name;
  StateMatrix Adyn;
  Eigen::Matrix<double, STATE_DIM, INPUT_DIM> Bdyn;
  Eigen::Matrix<double, STATE_DIM, 1> Q;
  Eigen::Matrix<double, INPUT_DIM, 1> R;
  double rho;
  double reference_radius;
  DoubleCache reference;
};

// The model and weights of a case into the records, in the build's scalar.
void set_model(TestRecords& t, const Model& m) {
  t.work.Adyn = m.Adyn.cast<VeskScalar>();
  t.work.Bdyn = m.Bdyn.cast<VeskScalar>();
  t.work.Q = m.Q.cast<VeskScalar>();
  t.work.R = m.R.cast<VeskScalar>();
}

// The cases of tests/data/lqr_cases.json that have this build's dimensions.
std::vector<Model> models_of_this_shape() {
  std::ifstream file(VESK_TEST_DATA "/lqr_cases.json");
  EXPECT_TRUE(file.good()) << "tests/data/lqr_cases.json";
  const nlohmann::json data = nlohmann::json::parse(file);
  std::vector<Model> models;
  for (const nlohmann::json& c : data.at("cases")) {
    if (c.at("A").size() != STATE_DIM || c.at("B").at(0).size() != INPUT_DIM) continue;
    Model m;
    m.name = c.at("name");
    m.Adyn = rows_from<StateMatrix>(c.at("A"));
    m.Bdyn = rows_from<decltype(m.Bdyn)>(c.at("B"));
    m.Q = vector_from<decltype(m.Q)>(c.at("Q"));
    m.R = vector_from<decltype(m.R)>(c.at("R"));
    m.rho = c.at("rho");
    m.reference_radius = c.at("spectral_radius");
    m.reference.Pinf = rows_from<StateMatrix>(c.at("Pinf"));
    m.reference.Kinf = rows_from<decltype(m.reference.Kinf)>(c.at("Kinf"));
    m.reference.Quu_inv = rows_from<decltype(m.reference.Quu_inv)>(c.at("Quu_inv"));
    m.reference.AmBKt = rows_from<StateMatrix>(c.at("AmBKt"));
    models.push_back(m);
  }
  return models;
}

TEST(LqrCache, matches_independent_solutions_and_its_own_relations) {
  const std::vector<Model> models = models_of_this_shape();
  if (models.empty()) GTEST_SKIP() << "no reference case with this build's dimensions";
  for (const Model& m : models) {
    SCOPED_TRACE(m.name);
    TestRecords t;
    set_model(t, m);
    ASSERT_EQ(vesk_compute_cache(&t.solver, m.rho), VESK_OK);
    const VeskCache& c = t.cache;
    EXPECT_EQ(c.rho, static_cast<VeskScalar>(m.rho));

    // scipy's own relative residual reaches 7e-13, and P's conditioning
    // magnifies that in the entries; 1e-9 leaves room over the 2e-11 seen.
    // A float build solves for the model rounded to float and rounds the
    // cache once more; the bounds are then multiples of float's epsilon,
    // about ten times the largest figure seen (1.2e-6, 1.5e-5 for the inverse,
    // which grows with the condition of N + B'PB).
    const double dP = relative_difference(c.Pinf, m.reference.Pinf);
    const double dK = relative_difference(c.Kinf, m.reference.Kinf);
    const double dQuu = relative_difference(c.Quu_inv, m.reference.Quu_inv);
    const double dF = relative_difference(c.AmBKt, m.reference.AmBKt);
    const double near_scipy = FLOAT_BUILD ? 100 * EPSILON : 1e-9;
    EXPECT_LE(dP, near_scipy);
    EXPECT_LE(dK, near_scipy);
    EXPECT_LE(dQuu, near_scipy);
    EXPECT_LE(dF, near_scipy);

    const Relations r = relations(c, t.work);
    EXPECT_LE(r.riccati, FLOAT_BUILD ? 100 * EPSILON : 1e-12);
    EXPECT_LE(r.gain, FLOAT_BUILD ? 100 * EPSILON : 1e-14);
    EXPECT_LE(r.inverse, FLOAT_BUILD ? 1000 * EPSILON : 1e-12);
    EXPECT_LE(r.closed_loop, FLOAT_BUILD ? 100 * EPSILON : 1e-14);
    EXPECT_LT(r.radius, 1.0);
    EXPECT_NEAR(r.radius, m.reference_radius, FLOAT_BUILD ? 100 * EPSILON : 1e-9);
    EXPECT_TRUE(c.Pinf == c.Pinf.transpose()) << "Pinf symmetric to the bit";
    EXPECT_TRUE(c.Quu_inv == c.Quu_inv.transpose()) << "Quu_inv symmetric to the bit";
    std::printf(
        "%-32s |P-scipy| %.1e |K-scipy| %.1e |Quu_inv-scipy| %.1e |AmBKt-scipy| %.1e DARE residual "
        "%.1e |K-Quu_inv B'PA| %.1e inverse %.1e closed loop %.1e\n",
        m.name.c_str(), dP, dK, dQuu, dF, r.riccati, r.gain, r.inverse, r.closed_loop);
  }
}

// ---- Refusals ----------------------------------------------------------------

// A model with one unstable mode, state 0 (eigenvalue 1.2), decoupled from
// the others (0.5): reachable by every input unless told otherwise.
void unstable_mode(TestRecords& t, bool reachable) {
  VeskWorkspace& w = t.work;
  w.Adyn = VeskScalar(0.5) * decltype(w.Adyn)::Identity();
  w.Adyn(0, 0) = 1.2;
  w.Bdyn.setConstant(0.25);
  if (!reachable) w.Bdyn.row(0).setZero();
  w.Q.setConstant(1.0);
  w.R.setConstant(1.0);
}

struct RefusalRow {
  const char* name;
  void (*plant)(TestRecords&, double& rho);
  int code;
};

const RefusalRow REFUSALS[] = {
    {"NaN in Adyn", [](TestRecords& t, double&) { t.work.Adyn(STATE_DIM - 1, 0) = NaN; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"infinity in Bdyn", [](TestRecords& t, double&) { t.work.Bdyn(0, INPUT_DIM - 1) = -INF; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"NaN in Q", [](TestRecords& t, double&) { t.work.Q(STATE_DIM - 1) = NaN; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"infinity in R", [](TestRecords& t, double&) { t.work.R(0) = INF; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"rho NaN", [](TestRecords&, double& rho) { rho = NaN; }, VESK_ERROR_RHO},
    {"rho infinite", [](TestRecords&, double& rho) { rho = INF; }, VESK_ERROR_RHO},
    {"rho zero", [](TestRecords&, double& rho) { rho = 0.0; }, VESK_ERROR_RHO},
    {"rho negative zero", [](TestRecords&, double& rho) { rho = -0.0; }, VESK_ERROR_RHO},
    {"rho negative", [](TestRecords&, double& rho) { rho = -1.0; }, VESK_ERROR_RHO},
    {"R + rho zero", [](TestRecords& t, double& rho) { t.work.R(INPUT_DIM - 1) = -rho; },
     VESK_ERROR_INPUT_WEIGHT},
    {"R + rho negative", [](TestRecords& t, double& rho) { t.work.R(0) = -2.0 * rho; },
     VESK_ERROR_INPUT_WEIGHT},
    // rho makes the LQR weights positive, but the QP keeps R and Q as given.
    {"R negative, R + rho positive", [](TestRecords& t, double& rho) { t.work.R(0) = -0.9 * rho; },
     VESK_ERROR_INPUT_WEIGHT},
    {"R zero", [](TestRecords& t, double&) { t.work.R(INPUT_DIM - 1) = 0.0; },
     VESK_ERROR_INPUT_WEIGHT},
    {"Q negative, Q + rho positive",
     [](TestRecords& t, double& rho) { t.work.Q(STATE_DIM - 1) = -0.9 * rho; },
     VESK_ERROR_STATE_WEIGHT},
    {"Q + rho zero", [](TestRecords& t, double& rho) { t.work.Q(0) = -rho; },
     VESK_ERROR_STATE_WEIGHT},
#if !VESK_SCALAR_IS_FLOAT
    // The weights are summed in double in either build; a float build cannot
    // hold such values in the first place.
    {"R + rho overflows",
     [](TestRecords& t, double& rho) {
       t.work.R(0) = 1.5e308;
       rho = 1.5e308;
     },
     VESK_ERROR_INPUT_WEIGHT},
    {"Q + rho negative", [](TestRecords& t, double& rho) { t.work.Q(0) = -rho - 1e-9; },
     VESK_ERROR_STATE_WEIGHT},
    {"Q + rho overflows",
     [](TestRecords& t, double& rho) {
       t.work.Q(STATE_DIM - 1) = 1.5e308;
       rho = 1.0e308;
     },
     VESK_ERROR_STATE_WEIGHT},
#endif
    // rho must survive rounding to the scalar it is stored in.
    {"rho beyond the scalar's range",
     [](TestRecords&, double& rho) { rho = FLOAT_BUILD ? 1e39 : INF; }, VESK_ERROR_RHO},
    {"rho below the scalar's range",
     [](TestRecords&, double& rho) { rho = FLOAT_BUILD ? 1e-46 : 0.0; }, VESK_ERROR_RHO},
    {"unstable mode no input reaches", [](TestRecords& t, double&) { unstable_mode(t, false); },
     VESK_ERROR_RICCATI_DIVERGED},
    {"integrators no input reaches",
     [](TestRecords& t, double&) {
       t.work.Adyn.setIdentity();
       t.work.Bdyn.setZero();
     },
     VESK_ERROR_RICCATI_DIVERGED},
    // Exactly, any weight on the unstable mode gets it stabilised; one 1e30
    // times below the others is lost to rounding.
    {"unstable mode whose only weight is a tiny rho",
     [](TestRecords& t, double& rho) {
       unstable_mode(t, true);
       t.work.Q(0) = 0.0;
       rho = 1e-30;
     },
     VESK_ERROR_CLOSED_LOOP_UNSTABLE},
};

TEST(LqrCache, refuses_bad_input_and_leaves_the_cache_untouched) {
  for (const RefusalRow& row : REFUSALS) {
    SCOPED_TRACE(row.name);
    TestRecords t;
    fill_random(t, 81);
    unstable_mode(t, true);  // a model the computation accepts, unless the row breaks it
    double rho = 2.0;
    row.plant(t, rho);
    // Byte for byte, padding included.
    unsigned char before[sizeof(VeskCache)];
    std::memcpy(before, &t.cache, sizeof before);
    EXPECT_EQ(vesk_compute_cache(&t.solver, rho), row.code);
    EXPECT_EQ(std::memcmp(before, &t.cache, sizeof before), 0) << "the cache changed";
  }
  // The same records, unbroken, are accepted.
  TestRecords t;
  fill_random(t, 81);
  unstable_mode(t, true);
  EXPECT_EQ(vesk_compute_cache(&t.solver, 2.0), VESK_OK);
  EXPECT_LT(relations(t.cache, t.work).radius, 1.0);
}

// The edges of a convex QP are accepted: a state without weight (either
// zero) and the smallest positive input weight.
TEST(LqrCache, accepts_weights_at_the_edge_of_convexity) {
  TestRecords t;
  fill_random(t, 81);
  unstable_mode(t, true);
  t.work.Q(STATE_DIM - 1) = 0.0;
  t.work.Q(0) = -0.0;
  t.work.R(0) = std::numeric_limits<VeskScalar>::denorm_min();
  EXPECT_EQ(vesk_compute_cache(&t.solver, 2.0), VESK_OK);
  EXPECT_LT(relations(t.cache, t.work).radius, 1.0);
}

TEST(LqrCache, every_code_has_a_sentence_and_unknown_codes_say_so) {
  std::set<std::string> sentences;
  for (int code = VESK_OK; code <= VESK_ERROR_LAST; ++code) {
    const char* text = vesk_error_message(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 10u) << code;
    EXPECT_STRNE(text, "unknown error code") << code;
    sentences.insert(text);
  }
  EXPECT_EQ(sentences.size(), static_cast<std::size_t>(VESK_ERROR_LAST + 1));
  for (int code : {-1, VESK_ERROR_LAST + 1, std::numeric_limits<int>::max(),
                   std::numeric_limits<int>::min()}) {
    ASSERT_NE(vesk_error_message(code), nullptr);
    EXPECT_STREQ(vesk_error_message(code), "unknown error code") << code;
  }
}

// ---- The terminal weight and the per-stage cache --------------------------

// The LQR cost-to-go without rho solves its own Riccati equation.
TEST(LqrCache, the_lqr_terminal_weight_solves_the_riccati_equation_without_rho) {
  const std::vector<Model> models = models_of_this_shape();
  if (models.empty()) GTEST_SKIP() << "no reference case with this build's dimensions";
  for (const Model& m : models) {
    SCOPED_TRACE(m.name);
    TestRecords t;
    set_model(t, m);
    StateMatrix P;
    ASSERT_EQ(vesk_lqr_terminal_weight(&t.solver, P.data()), VESK_OK);
    t.cache.Pinf = P.cast<VeskScalar>();
    t.cache.rho = 0;
    t.cache.Kinf.setZero();
    t.cache.Quu_inv.setZero();
    t.cache.AmBKt.setZero();
    EXPECT_LE(relations(t.cache, t.work).riccati, FLOAT_BUILD ? 1e3 * EPSILON : 1e-12);
    EXPECT_TRUE(P == P.transpose());
  }
  // Without rho an input weight of zero is no longer lifted.
  TestRecords t;
  fill_random(t, 81);
  unstable_mode(t, true);
  t.work.R(0) = 0;
  StateMatrix untouched = StateMatrix::Constant(7.0), P = untouched;
  EXPECT_EQ(vesk_lqr_terminal_weight(&t.solver, P.data()), VESK_ERROR_INPUT_WEIGHT);
  EXPECT_TRUE(P == untouched);
}

#if VESK_STAGE_CACHE
// The reference models of this shape and one random model, so that every
// shape has cases.
std::vector<Model> stage_models() {
  std::vector<Model> models = models_of_this_shape();
  TestRecords t;
  fill_random(t, 83);
  Model m;
  m.name = "random model of this shape";
  m.Adyn = t.work.Adyn.cast<double>() * (1.2 / STATE_DIM);
  m.Adyn.diagonal().array() += 1.0;
  m.Bdyn = t.work.Bdyn.cast<double>();
  m.Q = t.work.Q.cast<double>().cwiseAbs();
  m.R = t.work.R.cast<double>().cwiseAbs().array() + 0.1;
  m.rho = 2.0;
  models.push_back(m);
  return models;
}

// The recursion as a plain reading of its equations, in long double, in the
// other form of the cost-to-go (M + A'P(A - BK) with the exact gain), and
// the cache's stages against it, each relative to its own size.
struct StageGap {
  double gain = 0, inverse = 0, closed_loop = 0, hessian = 0;
};

// The penalties of the recursion, per element and knot (interval for
// inputs): rho everywhere unless given.
using KnotPenalties = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

StageGap stages_against_the_recursion(const VeskCache& c, const VeskWorkspace& w,
                                      const StateMatrix& QN, KnotPenalties state = {},
                                      KnotPenalties input = {}) {
  const Long A = w.Adyn.cast<long double>(), B = w.Bdyn.cast<long double>();
  const long double rho = c.rho;
  if (state.size() == 0) state = KnotPenalties::Constant(STATE_DIM, HORIZON, rho);
  if (input.size() == 0) input = KnotPenalties::Constant(INPUT_DIM, HORIZON - 1, rho);
  // M and N at knot (interval) k.
  auto M = [&](int k) {
    Long m = Long::Zero(STATE_DIM, STATE_DIM);
    for (int i = 0; i < STATE_DIM; ++i) m(i, i) = static_cast<long double>(w.Q(i)) + state(i, k);
    return m;
  };
  auto N = [&](int k) {
    Long n = Long::Zero(INPUT_DIM, INPUT_DIM);
    for (int i = 0; i < INPUT_DIM; ++i) n(i, i) = static_cast<long double>(w.R(i)) + input(i, k);
    return n;
  };
  Long P = QN.cast<long double>();
  for (int i = 0; i < STATE_DIM; ++i) P(i, i) += state(i, HORIZON - 1);
  StageGap gap;
  auto relative = [](const Long& actual, const Long& expected) {
    return static_cast<double>((actual - expected).cwiseAbs().maxCoeff() /
                               (expected.cwiseAbs().maxCoeff() + 1e-300L));
  };
  for (int k = HORIZON - 2; k >= 0; --k) {
    const Long H = N(k) + B.transpose() * P * B;
    const Long K = H.inverse() * B.transpose() * P * A;
    const VeskStage& s = c.stage[k];
    gap.gain = std::max(gap.gain, relative(s.K.cast<long double>(), K));
    gap.inverse = std::max(gap.inverse, relative(s.Quu_inv.cast<long double>(), Long(H.inverse())));
    gap.hessian = std::max(gap.hessian, static_cast<double>((s.Quu_inv.cast<long double>() * H -
                                                             Long::Identity(INPUT_DIM, INPUT_DIM))
                                                                .cwiseAbs()
                                                                .maxCoeff()));
    gap.closed_loop = std::max(
        gap.closed_loop, relative(s.AmBKt.cast<long double>(), Long((A - B * K).transpose())));
    P = M(k) + A.transpose() * P * (A - B * K);
  }
  return gap;
}

// Terminal weights of each kind: the state weight as a diagonal (a common
// textbook choice), the LQR cost-to-go without rho, a rank-one matrix, zero.
struct TerminalRow {
  const char* name;
  StateMatrix (*weight)(TestRecords&);
};

const TerminalRow TERMINAL_WEIGHTS[] = {
    {"diag(Q)", [](TestRecords& t) { return StateMatrix(t.work.Q.cast<double>().asDiagonal()); }},
    {"lqr",
     [](TestRecords& t) {
       StateMatrix P;
       EXPECT_EQ(vesk_lqr_terminal_weight(&t.solver, P.data()), VESK_OK);
       return P;
     }},
    {"rank one",
     [](TestRecords&) {
       Eigen::Matrix<double, STATE_DIM, 1> g;
       for (int i = 0; i < STATE_DIM; ++i) g(i) = 1.0 + 0.5 * i;
       return StateMatrix(g * g.transpose());
     }},
    {"zero", [](TestRecords&) { return StateMatrix(StateMatrix::Zero()); }},
};

TEST(StageCache, every_stage_satisfies_the_riccati_relations_from_its_terminal_weight) {
  for (const Model& m : stage_models()) {
    for (const TerminalRow& row : TERMINAL_WEIGHTS) {
      SCOPED_TRACE(m.name + ", terminal weight " + row.name);
      TestRecords t;
      set_model(t, m);
      ASSERT_EQ(vesk_compute_cache(&t.solver, m.rho), VESK_OK);
      const StateMatrix QN = row.weight(t);
      ASSERT_EQ(vesk_compute_stage_cache(&t.solver, QN.data()), VESK_OK);
      EXPECT_TRUE(same_bits(
          t.cache.QN, Eigen::Matrix<VeskScalar, STATE_DIM, STATE_DIM>(QN.cast<VeskScalar>())));
      EXPECT_TRUE(same_bits(t.cache.terminal_linear, t.cache.QN)) << "-QN' xref";
      const StageGap gap = stages_against_the_recursion(t.cache, t.work, QN);
      // Measured in double: 4e-14 and less; float rounds each stage once.
      const double bound = FLOAT_BUILD ? 1e3 * EPSILON : 1e-11;
      EXPECT_LE(gap.gain, bound);
      EXPECT_LE(gap.inverse, bound);
      EXPECT_LE(gap.closed_loop, bound);
      EXPECT_LE(gap.hessian, FLOAT_BUILD ? 1e4 * EPSILON : 1e-11);
      std::printf("%-32s %-8s gain %.1e inverse %.1e closed loop %.1e Quu_inv Quu - I %.1e\n",
                  m.name.c_str(), row.name, gap.gain, gap.inverse, gap.closed_loop, gap.hessian);
    }
  }
}

// Scaled, with boxes that differ from knot to knot: state 0's terminal box
// 50 times narrower than its others, input 0's first box 7 times, state 1
// without a box at knot 2 (the widest of its others then counts) and the
// last state and input without any (scale 1). Each state knot then takes
// the penalty of its own box, rho / h^2 (h its half-width, here from the
// bounds alone), and each input the element's, rho / (its widest h)^2; in
// the stages too: each against the recursion for those penalties, read as
// its equations say.
TEST(StageCache, scaled_each_knot_takes_the_penalty_of_its_own_box) {
  for (const Model& m : stage_models()) {
    SCOPED_TRACE(m.name);
    TestRecords t;
    set_model(t, m);
    VeskWorkspace& w = t.work;
    for (int i = 0; i < STATE_DIM; ++i) {
      w.state_min.row(i).setConstant(VeskScalar(-0.3 - 0.2 * i));
      w.state_max.row(i).setConstant(VeskScalar(0.5 + 0.3 * i));
    }
    for (int i = 0; i < INPUT_DIM; ++i) {
      w.input_min.row(i).setConstant(VeskScalar(-1.5 - i));
      w.input_max.row(i).setConstant(VeskScalar(0.5 + i));
    }
    w.state_min(0, HORIZON - 1) = VeskScalar(0.1 - 0.8 / 100);  // half-width 0.8 / 100
    w.state_max(0, HORIZON - 1) = VeskScalar(0.1 + 0.8 / 100);
    w.input_min(0, 0) = VeskScalar(-0.5 - 1.0 / 7);
    w.input_max(0, 0) = VeskScalar(-0.5 + 1.0 / 7);
    if (STATE_DIM >= 3 && HORIZON >= 4) w.state_max(1, 2) = VeskScalar(INF);
    if (STATE_DIM >= 3) {
      w.state_min.row(STATE_DIM - 1).setConstant(VeskScalar(-INF));
      w.state_max.row(STATE_DIM - 1).setConstant(VeskScalar(INF));
    }
    if (INPUT_DIM >= 2) {
      w.input_min.row(INPUT_DIM - 1).setConstant(VeskScalar(-INF));
      w.input_max.row(INPUT_DIM - 1).setConstant(VeskScalar(INF));
    }
    t.settings.scaling = 1;
    t.settings.state_bounds_enabled = t.settings.input_bounds_enabled = 1;
    ASSERT_EQ(vesk_compute_cache(&t.solver, m.rho), VESK_OK);
    const StateMatrix QN = t.work.Q.cast<double>().asDiagonal();
    ASSERT_EQ(vesk_compute_stage_cache(&t.solver, QN.data()), VESK_OK);
    // Half the widest box of the row, or 1 without one; the knot's own, or that.
    auto half_widths = [](const auto& lower, const auto& upper, int first) {
      Long h = Long::Ones(lower.rows(), lower.cols());
      for (int i = 0; i < lower.rows(); ++i) {
        long double widest = 0;
        for (int k = first; k < lower.cols(); ++k) {
          const long double half = (static_cast<long double>(upper(i, k)) - lower(i, k)) / 2;
          if (std::isfinite(half)) widest = std::max(widest, half);
        }
        for (int k = 0; k < lower.cols(); ++k) {
          const long double half = (static_cast<long double>(upper(i, k)) - lower(i, k)) / 2;
          h(i, k) = k >= first && std::isfinite(half) ? half : widest > 0 ? widest : 1;
        }
      }
      return h;
    };
    const Long hx = half_widths(w.state_min, w.state_max, 1);
    const Long hu =
        half_widths(w.input_min, w.input_max, 0).rowwise().maxCoeff().replicate(1, HORIZON - 1);
    const long double rho = t.cache.rho;
    const KnotPenalties state = rho / hx.array().square();
    const KnotPenalties input = rho / hu.array().square();
    double worst = 0;
    for (int k = 0; k < HORIZON; ++k)
      for (int i = 0; i < STATE_DIM; ++i) {
        const VeskScalar n = t.cache.state_narrowing(i, k);
        worst = std::max(worst, double(std::abs(t.cache.state_penalty(i) * (n * n) - state(i, k)) /
                                       state(i, k)));
      }
    for (int i = 0; i < INPUT_DIM; ++i)
      worst =
          std::max(worst, double(std::abs(t.cache.input_penalty(i) - input(i, 0)) / input(i, 0)));
    EXPECT_LE(worst, 16 * EPSILON);
    EXPECT_NEAR(double(t.cache.state_narrowing(0, HORIZON - 1)),
                double(hx(0, 1) / hx(0, HORIZON - 1)), 4 * EPSILON * 100);
    // The input's narrowing is the ratio of half-widths too, which its
    // residuals are read in.
    EXPECT_NEAR(double(t.cache.input_narrowing(0, 0)), 7.0, 4 * EPSILON * 7);
    const StageGap gap = stages_against_the_recursion(t.cache, t.work, QN, state, input);
    const double bound = FLOAT_BUILD ? 1e3 * EPSILON : 1e-11;
    EXPECT_LE(gap.gain, bound);
    EXPECT_LE(gap.inverse, bound);
    EXPECT_LE(gap.closed_loop, bound);
    EXPECT_LE(gap.hessian, FLOAT_BUILD ? 1e4 * EPSILON : 1e-11);
    // The stages of one penalty for the whole state element (as without
    // the narrowing) would be far off: the comparison can tell.
    const StageGap element = stages_against_the_recursion(
        t.cache, t.work, QN, KnotPenalties(state.col(1).replicate(1, HORIZON)), input);
    EXPECT_GT(std::max(element.gain, element.inverse), 100 * bound);
  }
}

// The stationary cache is the recursion's fixed point: started from Pinf,
// every stage is the stationary one to rounding, and the linear term stays
// -Pinf' xref, so the QP is today's.
TEST(StageCache, from_the_stationary_terminal_weight_every_stage_is_the_stationary_cache) {
  for (const Model& m : stage_models()) {
    SCOPED_TRACE(m.name);
    TestRecords t;
    set_model(t, m);
    ASSERT_EQ(vesk_compute_cache(&t.solver, m.rho), VESK_OK);
    const TestRecords computed(t);
    ASSERT_EQ(vesk_compute_stage_cache(&t.solver, nullptr), VESK_OK);
    // Field by field: a copied record need not copy its padding.
    bool same = same_bits(computed.cache.QN, t.cache.QN) &&
                same_bits(computed.cache.terminal_linear, t.cache.terminal_linear);
    for (int k = 0; k < HORIZON - 1; ++k) {
      same = same && same_bits(computed.cache.stage[k].K, t.cache.stage[k].K) &&
             same_bits(computed.cache.stage[k].Quu_inv, t.cache.stage[k].Quu_inv) &&
             same_bits(computed.cache.stage[k].AmBKt, t.cache.stage[k].AmBKt) &&
             same_bits(computed.cache.stage[k].Kt, t.cache.stage[k].Kt);
    }
    EXPECT_TRUE(same) << "vesk_compute_cache fills the stages as the NULL terminal weight does";
    const VeskCache& c = t.cache;
    EXPECT_TRUE(same_bits(c.terminal_linear, c.Pinf));
    double worst = 0;
    for (const VeskStage& s : c.stage) {
      worst = std::max({worst, relative_difference(s.K, c.Kinf.cast<double>()),
                        relative_difference(s.Quu_inv, c.Quu_inv.cast<double>()),
                        relative_difference(s.AmBKt, c.AmBKt.cast<double>())});
    }
    EXPECT_LE(worst, FLOAT_BUILD ? 100 * EPSILON : 1e-11);
    const StateMatrix shifted = c.Pinf.cast<double>() - m.rho * StateMatrix::Identity();
    EXPECT_LE(relative_difference(c.QN, shifted), FLOAT_BUILD ? 10 * EPSILON : 1e-15);
    std::printf("%-32s worst stage against the stationary cache %.1e\n", m.name.c_str(), worst);
  }
}

// The sweep reads each stage's Kt, the rollout its K: every call that
// writes the stages writes both, Kt as K transposed to the bit (loading
// the tables too: tests/test_problem_load.cpp). Each row starts from a
// random model's cache, its transposed gains poisoned.
struct StageWriter {
  const char* name;
  int (*write)(TestRecords&);
};

const StageWriter STAGE_WRITERS[] = {
    {"vesk_compute_cache", [](TestRecords& t) { return vesk_compute_cache(&t.solver, 2.5); }},
    {"vesk_compute_stage_cache, a terminal weight of its own",
     [](TestRecords& t) {
       const StateMatrix QN = 3.0 * StateMatrix::Identity();
       return vesk_compute_stage_cache(&t.solver, QN.data());
     }},
    {"vesk_update_stage_cache, scaled",
     [](TestRecords& t) {
       t.settings.scaling = 1;
       return vesk_update_stage_cache(&t.solver);
     }},
    {"the adaptive penalty's rewrite",
     [](TestRecords& t) { return stage_cache_for_rho(&t.solver, 0.3); }},
};

TEST(StageCache, every_call_that_writes_the_stages_writes_each_gain_transposed) {
  for (const StageWriter& row : STAGE_WRITERS) {
    SCOPED_TRACE(row.name);
    TestRecords t;
    fill_random(t, 29);  // for the boxes the scaled row scales by
    set_model(t, stage_models().back());
    vesk_default_settings(&t.settings);
    t.settings.scaling = 0;
    ASSERT_EQ(vesk_compute_cache(&t.solver, 2.0), VESK_OK);
    for (VeskStage& stage : t.cache.stage) stage.Kt.setConstant(VeskScalar(NaN));
    ASSERT_EQ(row.write(t), VESK_OK);
    for (int k = 0; k < HORIZON - 1; ++k) {
      const VeskStage& stage = t.cache.stage[k];
      EXPECT_TRUE(
          same_bits(stage.Kt, Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM>(stage.K.transpose())))
          << "stage " << k;
    }
  }
}

struct StageRefusal {
  const char* name;
  void (*plant)(TestRecords&, StateMatrix& QN, const double*& given);
  int code;
};

const StageRefusal STAGE_REFUSALS[] = {
    {"a valid weight", [](TestRecords&, StateMatrix&, const double*&) {}, VESK_OK},
    {"NaN", [](TestRecords&, StateMatrix& QN, const double*&) { QN(1 % STATE_DIM, 0) = NaN; },
     VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE},
    {"infinity on the diagonal",
     [](TestRecords&, StateMatrix& QN, const double*&) { QN(0, 0) = INF; },
     VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE},
    // B' P B overflows at the first stage; a float build cannot hold QN.
    {"beyond the scalar's range or overflowing the recursion",
     [](TestRecords& t, StateMatrix& QN, const double*&) {
       t.work.Bdyn.setConstant(2.0);
       QN = 1.7e308 * StateMatrix::Identity();
     },
     FLOAT_BUILD ? VESK_ERROR_TERMINAL_WEIGHT_NOT_FINITE : VESK_ERROR_STAGE_RECURSION},
    {"not symmetric",
     [](TestRecords&, StateMatrix& QN, const double*&) {
       QN(0, STATE_DIM - 1) += 1e-6 * (1 + QN.cwiseAbs().maxCoeff());
     },
     STATE_DIM > 1 ? VESK_ERROR_TERMINAL_WEIGHT_NOT_SYMMETRIC : VESK_OK},
    {"symmetric to 1e-13 of its largest entry is accepted",
     [](TestRecords&, StateMatrix& QN, const double*&) {
       QN(0, STATE_DIM - 1) += 1e-13 * QN.cwiseAbs().maxCoeff();
     },
     VESK_OK},
    {"a negative diagonal entry",
     [](TestRecords&, StateMatrix& QN, const double*&) {
       QN(STATE_DIM - 1, STATE_DIM - 1) = -1e-6;
     },
     VESK_ERROR_TERMINAL_WEIGHT_NOT_PSD},
    {"indefinite with a positive diagonal",
     [](TestRecords&, StateMatrix& QN, const double*&) {
       QN.setIdentity();
       QN(0, STATE_DIM - 1) = QN(STATE_DIM - 1, 0) = 2.0;
     },
     STATE_DIM > 1 ? VESK_ERROR_TERMINAL_WEIGHT_NOT_PSD : VESK_OK},
    {"positive semidefinite and singular",
     [](TestRecords&, StateMatrix& QN, const double*&) {
       QN.setOnes();
       QN *= 3.0;
     },
     VESK_OK},
    {"rho not usable", [](TestRecords& t, StateMatrix&, const double*&) { t.cache.rho = 0; },
     VESK_ERROR_RHO},
    {"R not positive",
     [](TestRecords& t, StateMatrix&, const double*&) { t.work.R(0) = -t.cache.rho; },
     VESK_ERROR_INPUT_WEIGHT},
    {"NaN in the model",
     [](TestRecords& t, StateMatrix&, const double*&) { t.work.Bdyn(0, 0) = NaN; },
     VESK_ERROR_MODEL_NOT_FINITE},
    {"the stationary weight from a cache that is not finite",
     [](TestRecords& t, StateMatrix&, const double*& given) {
       given = nullptr;
       t.cache.Pinf(0, 0) = NaN;
     },
     VESK_ERROR_CACHE_NOT_FINITE},
};

TEST(StageCache, refuses_bad_terminal_weights_and_leaves_the_cache_untouched) {
  for (const StageRefusal& row : STAGE_REFUSALS) {
    SCOPED_TRACE(row.name);
    TestRecords t;
    fill_random(t, 81);
    unstable_mode(t, true);
    ASSERT_EQ(vesk_compute_cache(&t.solver, 2.0), VESK_OK);
    StateMatrix QN = t.work.Q.cast<double>().asDiagonal();
    QN += StateMatrix::Constant(0.25);
    const double* given = QN.data();
    row.plant(t, QN, given);
    unsigned char before[sizeof(VeskCache)];
    std::memcpy(before, &t.cache, sizeof before);
    const int code = vesk_compute_stage_cache(&t.solver, given);
    EXPECT_EQ(code, row.code) << vesk_error_message(code);
    if (row.code != VESK_OK) {
      EXPECT_EQ(std::memcmp(before, &t.cache, sizeof before), 0) << "the cache changed";
    }
  }
  EXPECT_EQ(vesk_compute_stage_cache(nullptr, nullptr), VESK_ERROR_NULL_POINTER);
}
#endif

}  // namespace
