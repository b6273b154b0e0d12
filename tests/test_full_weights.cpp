// Full weights Q, R and a cross term S: the check's refusals, the caches
// against the relations that define them, and the solve against a dense
// solution of the QP computed here in plain loops.

// vesk.h before any other Eigen header: it silences a compiler's false
// positive in Eigen's AVX-512 code.
#include "vesk.h"
// The rest in the usual order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "polish_check.h"
#include "test_support.h"

namespace {

constexpr int N = HORIZON, NX = STATE_DIM, NU = INPUT_DIM, NJ = NX + NU;
using Real = long double;
// Zero-filled vectors and matrices of long doubles, indexed by int.
struct Vec {
  std::vector<Real> v;
  explicit Vec(int n = 0) : v(static_cast<std::size_t>(n), Real(0)) {}
  Real& operator[](int i) { return v[static_cast<std::size_t>(i)]; }
  const Real& operator[](int i) const { return v[static_cast<std::size_t>(i)]; }
};

struct Dense {
  std::vector<Vec> rows;
  Dense() = default;
  Dense(int r, int c) : rows(static_cast<std::size_t>(r), Vec(c)) {}
  Vec& operator[](int i) { return rows[static_cast<std::size_t>(i)]; }
  const Vec& operator[](int i) const { return rows[static_cast<std::size_t>(i)]; }
};

Dense dense(int rows, int cols) { return Dense(rows, cols); }

// How the joint weight [Q S; S' R] is made.
enum class Shape {
  output_weight,     // Q = C' W C on fewer outputs than states (singular), S = 0
  output_and_input,  // outputs y = C x + D u: [C D]' W [C D] plus a small R, singular joint
  cross_term,        // L L' for a random L: every block full, joint definite
};

struct ShapeCase {
  Shape shape;
  const char* name;
};

const ShapeCase SHAPES[] = {
    {Shape::output_weight, "output weight C'WC"},
    {Shape::output_and_input, "outputs of x and u"},
    {Shape::cross_term, "definite joint weight"},
};

// The joint weight of a shape, in double, exactly symmetric.
Dense joint_weight(Shape shape, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> positive(0.1, 2.0);
  Dense J = dense(NJ, NJ);
  const int outputs = std::max(1, NX / 2);
  if (shape == Shape::cross_term) {
    Dense L = dense(NJ, NJ);
    for (int i = 0; i < NJ; ++i)
      for (int j = 0; j <= i; ++j) L[i][j] = i == j ? positive(rng) : 0.5 * unit(rng);
    for (int i = 0; i < NJ; ++i)
      for (int j = 0; j < NJ; ++j)
        for (int l = 0; l < NJ; ++l) J[i][j] += L[i][l] * L[j][l];
  } else {
    // Rows [C D] (D zero for the state outputs alone), each output weighted.
    Dense CD = dense(outputs, NJ);
    for (int o = 0; o < outputs; ++o) {
      for (int j = 0; j < NX; ++j) CD[o][j] = unit(rng);
      if (shape == Shape::output_and_input)
        for (int i = 0; i < NU; ++i) CD[o][NX + i] = unit(rng);
    }
    for (int o = 0; o < outputs; ++o) {
      const Real w = positive(rng);
      for (int i = 0; i < NJ; ++i)
        for (int j = 0; j < NJ; ++j) J[i][j] += CD[o][i] * w * CD[o][j];
    }
    for (int i = 0; i < NU; ++i) J[NX + i][NX + i] += 0.05 + 0.2 * positive(rng);
  }
  for (int i = 0; i < NJ; ++i)
    for (int j = 0; j < i; ++j) J[i][j] = J[j][i] = double(0.5 * (J[i][j] + J[j][i]));
  return J;
}

// The joint weight into the workspace's full weights. The diagonal vectors
// are NaN: with full weights in use nothing may read them.
void set_full_weights(VeskWorkspace& w, const Dense& J) {
  for (int i = 0; i < NX; ++i)
    for (int j = 0; j < NX; ++j) w.state_weight(i, j) = VeskScalar(J[i][j]);
  for (int i = 0; i < NU; ++i)
    for (int j = 0; j < NU; ++j) w.input_weight(i, j) = VeskScalar(J[NX + i][NX + j]);
  for (int i = 0; i < NX; ++i)
    for (int j = 0; j < NU; ++j) w.cross_weight(i, j) = VeskScalar(J[i][NX + j]);
  w.Q.setConstant(std::numeric_limits<VeskScalar>::quiet_NaN());
  w.R.setConstant(std::numeric_limits<VeskScalar>::quiet_NaN());
  w.full_weights = 1;
}

// A random stable-ish model, a reference, an initial state, the boxes
// (input_box 0: none binding), cold start, bounds on.
void random_model(TestRecords& t, std::mt19937& rng, double input_box, double state_box = 1e3,
                  bool affine = false) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  VeskWorkspace& w = t.work;
  for (int j = 0; j < NX; ++j)
    for (int l = 0; l < NX; ++l)
      w.Adyn(j, l) = (j == l ? 0.98 : 0.0) + 0.15 * unit(rng) / std::sqrt(double(NX));
  for (int j = 0; j < NX; ++j)
    for (int i = 0; i < NU; ++i) w.Bdyn(j, i) = 0.5 * unit(rng);
  const double box = input_box > 0 ? input_box : 1e3;
  w.input_min.setConstant(-box);
  w.input_max.setConstant(box);
  w.state_min.setConstant(-state_box);
  w.state_max.setConstant(state_box);
  for (int k = 0; k < N - 1; ++k)
    for (int j = 0; j < NX; ++j) w.affine_term(j, k) = affine ? 0.2 * unit(rng) : 0.0;
  for (int j = 0; j < NX; ++j) {
    w.x(j, 0) = unit(rng);
    for (int k = 0; k < N; ++k) w.Xref(j, k) = 2.0 * unit(rng);
  }
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i) w.Uref(i, k) = 0.5 * unit(rng);
  const StateVector x0 = w.x.col(0);
  for (auto* m : {&w.x, &w.q, &w.p, &w.state_slack, &w.state_slack_new, &w.state_dual})
    m->setZero();
  for (auto* m : {&w.u, &w.r, &w.d, &w.input_slack, &w.input_slack_new, &w.input_dual})
    m->setZero();
  w.x.col(0) = x0;
  t.settings = {};
  t.settings.primal_tolerance = t.settings.dual_tolerance =
      VeskScalar(VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-10);
  t.settings.max_iterations = 200000;
  t.settings.check_interval = 1;
  t.settings.state_bounds_enabled = t.settings.input_bounds_enabled = 1;
#if VESK_STAGE_CACHE
  // A fixed rho is slow on some shapes (one input, long horizons); the QP
  // stays the same when it moves.
  t.settings.adaptive_rho_interval = 25;
#endif
}

// The QP's terminal weight QT and linear matrix T, as the build defines them.
void terminal_of(const VeskCache& c, Dense& QT, Dense& T) {
  QT = dense(NX, NX);
  T = dense(NX, NX);
  for (int i = 0; i < NX; ++i)
    for (int j = 0; j < NX; ++j) {
#if VESK_STAGE_CACHE
      QT[i][j] = Real(c.QN(i, j));
      T[i][j] = Real(c.terminal_linear(i, j));
#else
      T[i][j] = Real(c.Pinf(i, j));
      QT[i][j] = T[i][j] - (i == j ? Real(c.rho) : Real(0));
#endif
    }
}

// The QP in the inputs alone: x = F x0 + G u (F x0 with the affine term's
// part), stacked over the knots, and
// cost 1/2 u' H u + g' u. Stage k weighs [x_k - xref_k; u_k - uref_k] with
// the joint weight, the terminal knot with QT and -T' xref.
struct Condensed {
  Dense H;
  Vec g;
  Dense G;               // NX*N by NU*(N-1)
  Vec Fx;  // F x0, NX*N
};

Condensed condense(const VeskSolver& s) {
  const VeskWorkspace& w = *s.work;
  const int nu = NU * (N - 1);
  Condensed c{dense(nu, nu), Vec(nu), dense(NX * N, nu), Vec(NX * N)};
  for (int j = 0; j < NX; ++j) c.Fx[j] = Real(w.x(j, 0));
  for (int k = 0; k + 1 < N; ++k) {
    for (int i = 0; i < NX; ++i) {
      Real fx = Real(w.affine_term(i, k));
      for (int l = 0; l < NX; ++l) fx += Real(w.Adyn(i, l)) * c.Fx[k * NX + l];
      c.Fx[(k + 1) * NX + i] = fx;
      for (int v = 0; v < nu; ++v) {
        Real gv = 0;
        for (int l = 0; l < NX; ++l) gv += Real(w.Adyn(i, l)) * c.G[k * NX + l][v];
        if (v / NU == k) gv += Real(w.Bdyn(i, v % NU));
        c.G[(k + 1) * NX + i][v] = gv;
      }
    }
  }
  Dense J = dense(NJ, NJ);
  for (int i = 0; i < NJ; ++i)
    for (int j = 0; j < NJ; ++j)
      J[i][j] = i < NX ? (j < NX ? Real(w.state_weight(i, j)) : Real(w.cross_weight(i, j - NX)))
                       : (j < NX ? Real(w.cross_weight(j, i - NX))
                                 : Real(w.input_weight(i - NX, j - NX)));
  for (int k = 0; k + 1 < N; ++k) {
    // d = D u + e, with D's rows the knot's state rows of G and the input's.
    Dense D = dense(NJ, nu);
    Vec e(NJ);
    for (int i = 0; i < NX; ++i) {
      D[i] = c.G[k * NX + i];
      e[i] = c.Fx[k * NX + i] - Real(w.Xref(i, k));
    }
    for (int i = 0; i < NU; ++i) {
      D[NX + i][k * NU + i] = 1;
      e[NX + i] = -Real(w.Uref(i, k));
    }
    Dense JD = dense(NJ, nu);
    Vec Je(NJ);
    for (int i = 0; i < NJ; ++i)
      for (int l = 0; l < NJ; ++l) {
        for (int v = 0; v < nu; ++v) JD[i][v] += J[i][l] * D[l][v];
        Je[i] += J[i][l] * e[l];
      }
    for (int a = 0; a < nu; ++a) {
      for (int l = 0; l < NJ; ++l) {
        for (int b = 0; b < nu; ++b) c.H[a][b] += D[l][a] * JD[l][b];
        c.g[a] += D[l][a] * Je[l];
      }
    }
  }
  Dense QT, T;
  terminal_of(*s.cache, QT, T);
  const int last = (N - 1) * NX;
  for (int a = 0; a < nu; ++a) {
    for (int i = 0; i < NX; ++i) {
      Real QTx = 0, Tr = 0;
      for (int l = 0; l < NX; ++l) {
        QTx += QT[i][l] * c.Fx[last + l];
        Tr += T[l][i] * Real(w.Xref(l, N - 1));
      }
      c.g[a] += c.G[last + i][a] * (QTx - Tr);
      for (int b = 0; b < nu; ++b) {
        Real QTG = 0;
        for (int l = 0; l < NX; ++l) QTG += QT[i][l] * c.G[last + l][b];
        c.H[a][b] += c.G[last + i][a] * QTG;
      }
    }
  }
  return c;
}

// min 1/2 u'Hu + g'u over the input boxes, by cyclic coordinate descent
// (exact on each coordinate, clipped) until a sweep moves nothing.
Vec box_qp(const Condensed& c, const VeskWorkspace& w) {
  const int nu = NU * (N - 1);
  Vec u(nu);
  for (int sweep = 0; sweep < 200000; ++sweep) {
    Real moved = 0;
    for (int a = 0; a < nu; ++a) {
      Real grad = c.g[a];
      for (int b = 0; b < nu; ++b) grad += c.H[a][b] * u[b];
      const Real lo = Real(w.input_min(a % NU, a / NU)), hi = Real(w.input_max(a % NU, a / NU));
      const Real next = std::min(hi, std::max(lo, u[a] - grad / c.H[a][a]));
      moved = std::max(moved, std::abs(next - u[a]));
      u[a] = next;
    }
    if (moved < 1e-16L) break;
  }
  return u;
}

// A plain solve's end: converged, or in float also the budget spent with the
// residuals stalled near the tolerance (the comparison with the optimum
// then judges the iterate).
bool solved(int result) {
  return result == VESK_SOLVED || (VESK_SCALAR_IS_FLOAT && result == VESK_MAX_ITERATIONS);
}

// The tolerance of the comparison, relative to the largest input.
constexpr double SOLUTION_TOLERANCE = VESK_SCALAR_IS_FLOAT ? 2e-3 : 1e-6;

// A problem of each shape, boxes binding or not; false when its setup was
// refused (a model the cache cannot stabilise).
bool full_weight_problem(TestRecords& t, Shape shape, unsigned seed, double input_box,
                         double state_box = 1e3, bool affine = false) {
  std::mt19937 rng(seed);
  random_model(t, rng, input_box, state_box, affine);
  set_full_weights(t.work, joint_weight(shape, rng));
  if (vesk_compute_cache(&t.solver, 1.0 + 4.0 * std::uniform_real_distribution<double>()(rng)) !=
      VESK_OK)
    return false;
#if VESK_STAGE_CACHE
  // Every other problem with the textbook terminal weight of the full
  // weights, the others with the stationary one.
  if (seed % 2 == 1) {
    double QN[NX * NX];
    if (vesk_lqr_terminal_weight(&t.solver, QN) != VESK_OK) return false;
    if (vesk_compute_stage_cache(&t.solver, QN) != VESK_OK) return false;
  }
#endif
  return vesk_check_problem(&t.solver) == VESK_OK && polish_factor(t) == VESK_OK;
}

// Largest |u - u*| over the largest |u*| (at least 1).
Real input_error(const VeskWorkspace& w, const Vec& expected) {
  Real worst = 0, size = 1;
  for (int a = 0; a < NU * (N - 1); ++a) {
    worst = std::max(worst, std::abs(Real(w.u(a % NU, a / NU)) - expected[a]));
    size = std::max(size, std::abs(expected[a]));
  }
  return worst / size;
}

TEST(FullWeights, the_solve_reaches_the_dense_optimum_with_and_without_binding_boxes) {
  for (const ShapeCase& shape : SHAPES) {
    for (const double input_box : {0.0, 0.15}) {
      for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(std::string(shape.name) + ", input box " + std::to_string(input_box) +
                     ", seed " + std::to_string(seed));
        TestRecords t;
        ASSERT_TRUE(full_weight_problem(t, shape.shape, seed, input_box));
        const Condensed c = condense(t.solver);
        const Vec expected = box_qp(c, t.work);
        int active = 0;
        for (int a = 0; a < NU * (N - 1); ++a)
          active +=
              std::abs(std::abs(expected[a]) - Real(t.work.input_max(a % NU, a / NU))) < 1e-9L;
        if (input_box > 0) {
          EXPECT_GT(active, 0) << "no input box binds: the case tests nothing";
        }
        ASSERT_TRUE(solved(vesk_solve_mpc(&t.solver)));
        Real worst = 0, size = 1;
        for (int a = 0; a < NU * (N - 1); ++a) {
          worst = std::max(worst, std::abs(Real(t.work.u(a % NU, a / NU)) - expected[a]));
          size = std::max(size, std::abs(expected[a]));
        }
        EXPECT_LE(double(worst / size), SOLUTION_TOLERANCE);
        // The states are the rollout of the optimum's inputs.
        Real state_worst = 0;
        for (int i = 0; i < NX * N; ++i) {
          Real x = c.Fx[i];
          for (int a = 0; a < NU * (N - 1); ++a) x += c.G[i][a] * expected[a];
          state_worst = std::max(state_worst, std::abs(Real(t.work.x(i % NX, i / NX)) - x));
        }
        EXPECT_LE(double(state_worst / size), 10 * SOLUTION_TOLERANCE);
      }
    }
  }
}

// The stationary cache against the Riccati equation with a cross term,
//   P = M + A'PA - (A'PB + S)(N + B'PB)^-1 (B'PA + S'),
// and Kinf = Quu_inv (B'PA + S'), in long double from the stored fields.
TEST(FullWeights, the_stationary_cache_solves_the_riccati_equation_with_the_cross_term) {
  for (const ShapeCase& shape : SHAPES) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
      TestRecords t;
      std::mt19937 rng(seed);
      random_model(t, rng, 0.0);
      set_full_weights(t.work, joint_weight(shape.shape, rng));
      for (const double rho : {0.0, 2.5}) {
        // rho 0: the textbook terminal weight, from its own call.
        Dense P = dense(NX, NX);
        if (rho == 0.0) {
          double QN[NX * NX];
          ASSERT_EQ(vesk_lqr_terminal_weight(&t.solver, QN), VESK_OK);
          for (int i = 0; i < NX; ++i)
            for (int j = 0; j < NX; ++j) P[i][j] = QN[i + NX * j];
        } else {
          ASSERT_EQ(vesk_compute_cache(&t.solver, rho), VESK_OK);
          for (int i = 0; i < NX; ++i)
            for (int j = 0; j < NX; ++j) P[i][j] = Real(t.cache.Pinf(i, j));
        }
        const VeskWorkspace& w = t.work;
        // G = B'PA + S' (NU x NX), Quu = N + B'PB.
        Dense PA = dense(NX, NX), PB = dense(NX, NU), G = dense(NU, NX), Quu = dense(NU, NU);
        for (int i = 0; i < NX; ++i)
          for (int j = 0; j < NX; ++j)
            for (int l = 0; l < NX; ++l) PA[i][j] += P[i][l] * Real(w.Adyn(l, j));
        for (int i = 0; i < NX; ++i)
          for (int j = 0; j < NU; ++j)
            for (int l = 0; l < NX; ++l) PB[i][j] += P[i][l] * Real(w.Bdyn(l, j));
        for (int a = 0; a < NU; ++a) {
          for (int j = 0; j < NX; ++j) {
            G[a][j] = Real(w.cross_weight(j, a));
            for (int l = 0; l < NX; ++l) G[a][j] += Real(w.Bdyn(l, a)) * PA[l][j];
          }
          for (int b = 0; b < NU; ++b) {
            Quu[a][b] = Real(w.input_weight(a, b)) + (a == b ? Real(rho) : Real(0));
            for (int l = 0; l < NX; ++l) Quu[a][b] += Real(w.Bdyn(l, a)) * PB[l][b];
          }
        }
        // K = Quu^-1 G by Gauss-Jordan on [Quu | G].
        Dense K = G, W = Quu;
        for (int c = 0; c < NU; ++c) {
          const Real pivot = W[c][c];
          for (int j = 0; j < NU; ++j) W[c][j] /= pivot;
          for (int j = 0; j < NX; ++j) K[c][j] /= pivot;
          for (int r = 0; r < NU; ++r) {
            if (r == c) continue;
            const Real f = W[r][c];
            for (int j = 0; j < NU; ++j) W[r][j] -= f * W[c][j];
            for (int j = 0; j < NX; ++j) K[r][j] -= f * K[c][j];
          }
        }
        Real residual = 0, scale = 0;
        for (int i = 0; i < NX; ++i)
          for (int j = 0; j < NX; ++j) {
            Real rhs = Real(w.state_weight(i, j)) + (i == j ? Real(rho) : Real(0));
            for (int l = 0; l < NX; ++l) rhs += Real(w.Adyn(l, i)) * PA[l][j];
            for (int a = 0; a < NU; ++a) rhs -= G[a][i] * K[a][j];
            residual = std::max(residual, std::abs(rhs - P[i][j]));
            scale = std::max(scale, std::abs(P[i][j]));
          }
        EXPECT_LE(double(residual / scale), VESK_SCALAR_IS_FLOAT ? 1e-5 : 1e-11) << "rho " << rho;
        if (rho > 0) {
          Real gain = 0, gain_scale = 0;
          for (int a = 0; a < NU; ++a)
            for (int j = 0; j < NX; ++j) {
              gain = std::max(gain, std::abs(Real(t.cache.Kinf(a, j)) - K[a][j]));
              gain_scale = std::max(gain_scale, std::abs(K[a][j]));
            }
          EXPECT_LE(double(gain / gain_scale), VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-10);
        }
      }
    }
  }
}

// The polished solve, with an affine term or without, where only input
// boxes bind: the dense optimum, and a KKT point by the independent check.
TEST(FullWeights, the_polished_solve_is_the_dense_optimum_with_and_without_an_affine_term) {
  for (const ShapeCase& shape : SHAPES) {
    for (const bool affine : {false, true}) {
      for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(std::string(shape.name) + (affine ? ", affine" : "") + ", seed " +
                     std::to_string(seed));
        TestRecords plain;
        ASSERT_TRUE(full_weight_problem(plain, shape.shape, seed, 0.15, 1e3, affine));
        TestRecords polished(plain);
        const Vec expected = box_qp(condense(plain.solver), plain.work);
        ASSERT_TRUE(solved(vesk_solve_mpc(&plain.solver)));
        EXPECT_LE(double(input_error(plain.work, expected)), SOLUTION_TOLERANCE);
        polished.settings.primal_tolerance = polished.settings.dual_tolerance =
            VeskScalar(VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-6);
        ASSERT_EQ(vesk_solve_mpc_polished(&polished.solver, &polished.factor), VESK_SOLVED);
        ASSERT_EQ(polished.work.polished, 1);
        const PolishCheck check = check_polished_point(polished.solver);
        EXPECT_EQ(check.failure, nullptr)
            << check.failure << " at knot " << check.k << ", element " << check.element;
        EXPECT_LE(double(input_error(polished.work, expected)), VESK_SCALAR_IS_FLOAT ? 2e-3 : 1e-9);
      }
    }
  }
}

// State boxes that bind as well, where the dense reference cannot follow:
// every accepted polish passes the independent KKT check and agrees with
// the plain iteration run to a tight tolerance.
TEST(FullWeights, a_polish_with_state_bounds_held_is_a_kkt_point_and_the_plain_solution) {
  int held_states = 0;
  for (const ShapeCase& shape : SHAPES) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
      TestRecords plain;
      ASSERT_TRUE(full_weight_problem(plain, shape.shape, seed, 0.3, 0.8, seed % 2 == 0));
      TestRecords polished(plain);
      plain.settings.max_iterations = 400000;  // held states converge slowly at a fixed rho
      // A box this tight may leave a shape no feasible point (one input,
      // four states): the iteration then has no answer to agree with.
      if (!solved(vesk_solve_mpc(&plain.solver))) continue;
      polished.settings.primal_tolerance = polished.settings.dual_tolerance =
          VeskScalar(VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-6);
      ASSERT_EQ(vesk_solve_mpc_polished(&polished.solver, &polished.factor), VESK_SOLVED);
      if (polished.work.polished != 1) continue;  // the iteration's answer stands; counted below
      const PolishCheck check = check_polished_point(polished.solver);
      EXPECT_EQ(check.failure, nullptr)
          << check.failure << " at knot " << check.k << ", element " << check.element;
      for (int k = 1; k < N; ++k)
        for (int j = 0; j < NX; ++j) held_states += polished.work.state_dual(j, k) != 0;
      EXPECT_LE((polished.work.u - plain.work.u).cwiseAbs().maxCoeff(),
                VeskScalar(100 * SOLUTION_TOLERANCE));
    }
  }
  EXPECT_GT(held_states, 0) << "no state bound held in any case: the test tests nothing";
}

#if VESK_STAGE_CACHE
// Each stage's gain against the textbook recursion with the cross term,
// from QN + rho I, in long double:
//   K_k = (R + rho I + B'P B)^-1 (B'P A + S'),  P_k = Q + rho I + A'P A - (B'PA + S')' K_k.
TEST(FullWeights, every_stage_gain_follows_the_recursion_with_the_cross_term) {
  for (const ShapeCase& shape : SHAPES) {
    SCOPED_TRACE(shape.name);
    TestRecords t;
    ASSERT_TRUE(full_weight_problem(t, shape.shape, 1, 0.0));
    const VeskWorkspace& w = t.work;
    const Real rho = Real(t.cache.rho);
    Dense P = dense(NX, NX);
    for (int i = 0; i < NX; ++i)
      for (int j = 0; j < NX; ++j) P[i][j] = Real(t.cache.QN(i, j)) + (i == j ? rho : Real(0));
    for (int k = N - 2; k >= 0; --k) {
      Dense G = dense(NU, NX), Quu = dense(NU, NU);
      for (int a = 0; a < NU; ++a) {
        for (int j = 0; j < NX; ++j) {
          G[a][j] = Real(w.cross_weight(j, a));
          for (int l = 0; l < NX; ++l)
            for (int m = 0; m < NX; ++m)
              G[a][j] += Real(w.Bdyn(l, a)) * P[l][m] * Real(w.Adyn(m, j));
        }
        for (int b = 0; b < NU; ++b) {
          Quu[a][b] = Real(w.input_weight(a, b)) + (a == b ? rho : Real(0));
          for (int l = 0; l < NX; ++l)
            for (int m = 0; m < NX; ++m)
              Quu[a][b] += Real(w.Bdyn(l, a)) * P[l][m] * Real(w.Bdyn(m, b));
        }
      }
      Dense K = G, W = Quu;
      for (int c = 0; c < NU; ++c) {
        const Real pivot = W[c][c];
        for (int j = 0; j < NU; ++j) W[c][j] /= pivot;
        for (int j = 0; j < NX; ++j) K[c][j] /= pivot;
        for (int r = 0; r < NU; ++r) {
          if (r == c) continue;
          const Real f = W[r][c];
          for (int j = 0; j < NU; ++j) W[r][j] -= f * W[c][j];
          for (int j = 0; j < NX; ++j) K[r][j] -= f * K[c][j];
        }
      }
      Real worst = 0, size = 0;
      for (int a = 0; a < NU; ++a)
        for (int j = 0; j < NX; ++j) {
          worst = std::max(worst, std::abs(Real(t.cache.stage[k].K(a, j)) - K[a][j]));
          size = std::max(size, std::abs(K[a][j]));
        }
      EXPECT_LE(double(worst / size), VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-10) << "stage " << k;
      Dense next = dense(NX, NX);
      for (int i = 0; i < NX; ++i)
        for (int j = 0; j < NX; ++j) {
          Real v = Real(w.state_weight(i, j)) + (i == j ? rho : Real(0));
          for (int l = 0; l < NX; ++l)
            for (int m = 0; m < NX; ++m) v += Real(w.Adyn(l, i)) * P[l][m] * Real(w.Adyn(m, j));
          for (int a = 0; a < NU; ++a) v -= G[a][i] * K[a][j];
          next[i][j] = v;
        }
      P = next;
    }
  }
}
#endif

// The diagonal weights written as full matrices (and no cross term) are the
// same QP: the same cache and solution, to rounding, by the other path.
TEST(FullWeights, diagonal_weights_written_in_full_solve_as_the_diagonal_ones) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TestRecords diagonal;
    random_model(diagonal, rng, 0.15);
    std::uniform_real_distribution<double> positive(0.1, 2.0);
    for (int j = 0; j < NX; ++j) diagonal.work.Q(j) = positive(rng);
    for (int i = 0; i < NU; ++i) diagonal.work.R(i) = positive(rng);
    TestRecords full(diagonal);
    Dense J = dense(NJ, NJ);
    for (int j = 0; j < NX; ++j) J[j][j] = Real(diagonal.work.Q(j));
    for (int i = 0; i < NU; ++i) J[NX + i][NX + i] = Real(diagonal.work.R(i));
    set_full_weights(full.work, J);
    for (TestRecords* t : {&diagonal, &full}) {
      ASSERT_EQ(vesk_compute_cache(&t->solver, 2.0), VESK_OK);
      ASSERT_EQ(vesk_solve_mpc(&t->solver), VESK_SOLVED);
    }
    const double rounding = VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-12;
    const double pinf = (full.cache.Pinf - diagonal.cache.Pinf).cwiseAbs().maxCoeff() /
                        diagonal.cache.Pinf.cwiseAbs().maxCoeff();
    EXPECT_LE(pinf, rounding);
    EXPECT_LE((full.work.u - diagonal.work.u).cwiseAbs().maxCoeff(), SOLUTION_TOLERANCE);
  }
}

// What the check refuses, each fault alone on a valid problem, and that the
// setup calls refuse the same way with the cache untouched.
TEST(FullWeights, the_check_refuses_weights_that_are_not_symmetric_definite_or_finite) {
  struct Fault {
    const char* name;
    int code;
    void (*apply)(VeskWorkspace&);
    int inputs = 1;  // the fewest inputs it can be written with
  };
  const Fault faults[] = {
      {"state weight off its transpose", VESK_ERROR_WEIGHT_NOT_SYMMETRIC,
       [](VeskWorkspace& w) { w.state_weight(NX - 1, 0) += VeskScalar(0.01); }},
      {"input weight off its transpose", VESK_ERROR_WEIGHT_NOT_SYMMETRIC,
       [](VeskWorkspace& w) { w.input_weight(NU - 1, 0) += VeskScalar(0.01); }, 2},
      {"state weight with a negative direction", VESK_ERROR_STATE_WEIGHT,
       [](VeskWorkspace& w) { w.state_weight(0, 0) = -1; }},
      {"input weight singular", VESK_ERROR_INPUT_WEIGHT,
       [](VeskWorkspace& w) {
         w.input_weight.setZero();
         w.input_weight(0, 0) = 1;  // the others zero: singular at every size
         if (NU == 1) w.input_weight(0, 0) = 0;
       }},
      {"input weight indefinite", VESK_ERROR_INPUT_WEIGHT,
       [](VeskWorkspace& w) { w.input_weight(NU - 1, NU - 1) = -0.5; }},
      {"cross term too large for Q and R", VESK_ERROR_JOINT_WEIGHT_NOT_PSD,
       [](VeskWorkspace& w) {
         w.cross_weight.setZero();
         w.cross_weight(0, 0) = 2 * std::sqrt(w.state_weight(0, 0) * w.input_weight(0, 0));
       }},
      {"NaN in the cross term", VESK_ERROR_MODEL_NOT_FINITE,
       [](VeskWorkspace& w) {
         w.cross_weight(0, 0) = std::numeric_limits<VeskScalar>::quiet_NaN();
       }},
      {"infinity in the state weight", VESK_ERROR_MODEL_NOT_FINITE,
       [](VeskWorkspace& w) {
         w.state_weight(0, 0) = std::numeric_limits<VeskScalar>::infinity();
       }},
  };
  TestRecords valid;
  ASSERT_TRUE(full_weight_problem(valid, Shape::cross_term, 3, 0.15));
  for (const Fault& fault : faults) {
    if (NU < fault.inputs) continue;  // a single input is symmetric
    SCOPED_TRACE(fault.name);
    TestRecords t(valid);
    fault.apply(t.work);
    EXPECT_EQ(vesk_check_problem(&t.solver), fault.code);
    EXPECT_STRNE(vesk_error_message(fault.code), "unknown error code");
    std::vector<unsigned char> before(sizeof t.cache), after(sizeof t.cache);
    std::memcpy(before.data(), static_cast<const void*>(&t.cache), sizeof t.cache);
    EXPECT_EQ(vesk_compute_cache(&t.solver, 2.0), fault.code);
    std::memcpy(after.data(), static_cast<const void*>(&t.cache), sizeof t.cache);
    EXPECT_TRUE(before == after) << "the cache changed";
    double QN[NX * NX];
    EXPECT_EQ(vesk_lqr_terminal_weight(&t.solver, QN), fault.code);
    EXPECT_EQ(vesk_compute_polish_factor(&t.solver, &t.factor), fault.code);
  }
  // Rounding off symmetry, as C' W C computed in the scalar leaves it, passes.
  TestRecords rounded(valid);
  rounded.work.state_weight(NX - 1, 0) *=
      VeskScalar(1) + std::numeric_limits<VeskScalar>::epsilon();
  EXPECT_EQ(vesk_check_problem(&rounded.solver), VESK_OK);
}

}  // namespace
