// The affine term of the dynamics, x[k+1] = A x[k] + B u[k] + c[k]: the
// sweep against a dense solve that shares nothing with it, the polished and
// plain solves against the QP's KKT conditions and each other, and the
// proofs of infeasibility, whose right-hand side the term moves.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "admm_internal.h"
#include "polish_check.h"
#include "random_problem.h"

namespace {

constexpr int N = HORIZON;
constexpr int NX = STATE_DIM;
constexpr int NU = INPUT_DIM;
constexpr double CLOSE = VESK_SCALAR_IS_FLOAT ? 2e-3 : 1e-8;

// The penalties the stages were computed for.
double state_penalty_of(const VeskCache& c, int j, int k) {
#if VESK_STAGE_CACHE
  const double n = c.state_narrowing(j, k);
  return double(c.state_penalty(j)) * n * n;
#else
  (void)j, (void)k;
  return double(c.rho);
#endif
}

double input_penalty_of(const VeskCache& c, int i) {
#if VESK_STAGE_CACHE
  return double(c.input_penalty(i));
#else
  (void)i;
  return double(c.rho);
#endif
}

// The primal update's subproblem with the records' linear costs q, r and
// terminal p, solved densely in plain loops: the states written as the
// response to x[0], c and the inputs, the inputs' normal equations solved by
// a Cholesky factorisation. Stage weights diag(Q) + penalty and diag(R) +
// penalty; at the last knot the cost-to-go the sweep starts from (Pinf, or
// QN plus the knot's penalty).
using StatesD = Eigen::Matrix<double, NX, N>;
using InputsD = Eigen::Matrix<double, NU, N - 1>;
using StateD = Eigen::Matrix<double, NX, 1>;

void dense_subproblem(const TestRecords& t, const StateTrajectory& q, const InputTrajectory& r,
                      StatesD& x, InputsD& u) {
  const VeskWorkspace& w = t.work;
  const VeskCache& c = t.cache;
  constexpr int V = NU * (N - 1);
  // One step from `from`; input i alone (or none, i < 0), c when `affine`.
  auto step = [&](const StateD& from, int input, int k, bool affine) {
    StateD next;
    for (int j = 0; j < NX; ++j) {
      double sum = affine ? double(w.affine_term(j, k)) : 0.0;
      for (int l = 0; l < NX; ++l) sum += double(w.Adyn(j, l)) * from(l);
      if (input >= 0) sum += double(w.Bdyn(j, input));
      next(j) = sum;
    }
    return next;
  };
  // Knot k's weight applied to v.
  auto weigh = [&](int k, const StateD& v) {
    StateD out;
    for (int j = 0; j < NX; ++j) {
      if (k < N - 1) {
        out(j) = (double(w.Q(j)) + state_penalty_of(c, j, k)) * v(j);
        continue;
      }
      double sum = 0.0;
      for (int l = 0; l < NX; ++l) {
#if VESK_STAGE_CACHE
        sum += (double(c.QN(j, l)) + (j == l ? state_penalty_of(c, j, k) : 0.0)) * v(l);
#else
        sum += double(c.Pinf(j, l)) * v(l);
#endif
      }
      out(j) = sum;
    }
    return out;
  };
  auto dot = [](const StateD& a, const StateD& b) {
    double sum = 0.0;
    for (int j = 0; j < NX; ++j) sum += a(j) * b(j);
    return sum;
  };
  // The free response, and the response to each input alone.
  StatesD free_x;
  free_x.col(0) = w.x.col(0).cast<double>();
  for (int k = 0; k + 1 < N; ++k) free_x.col(k + 1) = step(free_x.col(k), -1, k, true);
  // Column v: the states' response to input v alone, knot after knot.
  using Responses = Eigen::Matrix<double, NX * N, V>;
  const auto responses = std::make_unique<Responses>(Responses::Zero());
  Responses& R = *responses;
  auto response = [&R](int v, int k) { return R.col(v).segment<NX>(k * NX); };
  for (int v = 0; v < V; ++v) {
    const int kv = v / NU;
    response(v, kv + 1) = step(StateD::Zero(), v % NU, kv, false);
    for (int k = kv + 1; k + 1 < N; ++k) response(v, k + 1) = step(response(v, k), -1, k, false);
  }
  using Square = Eigen::Matrix<double, V, V>;
  const auto normal = std::make_unique<Square>(Square::Zero());
  Square& H = *normal;
  Eigen::Matrix<double, V, 1> g, z;
  for (int v = 0; v < V; ++v) {
    H(v, v) += double(w.R(v % NU)) + input_penalty_of(c, v % NU);
    g(v) = double(r(v % NU, v / NU));
    for (int k = 1; k < N; ++k) {
      const StateD linear = q.col(k).cast<double>();
      g(v) += dot(response(v, k), weigh(k, free_x.col(k)) + linear);
      for (int s = 0; s < V; ++s) H(v, s) += dot(response(v, k), weigh(k, response(s, k)));
    }
  }
  // H = L L' in place (lower triangle), then L L' z = -g.
  for (int j = 0; j < V; ++j) {
    for (int l = 0; l < j; ++l) H(j, j) -= H(j, l) * H(j, l);
    H(j, j) = std::sqrt(H(j, j));
    for (int i = j + 1; i < V; ++i) {
      for (int l = 0; l < j; ++l) H(i, j) -= H(i, l) * H(j, l);
      H(i, j) /= H(j, j);
    }
  }
  for (int i = 0; i < V; ++i) {
    double sum = -g(i);
    for (int l = 0; l < i; ++l) sum -= H(i, l) * z(l);
    z(i) = sum / H(i, i);
  }
  for (int i = V - 1; i >= 0; --i) {
    double sum = z(i);
    for (int l = i + 1; l < V; ++l) sum -= H(l, i) * z(l);
    z(i) = sum / H(i, i);
  }
  x = free_x;
  for (int v = 0; v < V; ++v) {
    u(v % NU, v / NU) = z(v);
    for (int k = 1; k < N; ++k) x.col(k) += z(v) * response(v, k);
  }
}

template <typename Solved, typename Dense>
double relative_gap(const Solved& solved, const Dense& dense) {
  return (solved.template cast<double>() - dense).cwiseAbs().maxCoeff() /
         (1.0 + dense.cwiseAbs().maxCoeff());
}

// A term of about `size` times each state's box, different at every interval.
void random_term(TestRecords& t, std::mt19937& rng, double size) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int k = 0; k + 1 < N; ++k)
    for (int j = 0; j < NX; ++j)
      t.work.affine_term(j, k) = VeskScalar(size * double(t.work.state_max(j, k + 1)) * unit(rng));
}

TEST(Affine, one_primal_update_solves_its_subproblem_with_the_term_as_a_dense_solve_does) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int compared = 0;
  for (int n = 0; n < 6; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    SCOPED_TRACE("problem " + std::to_string(n));
    // A mid-solve iterate: slacks and duals anywhere.
    for (int k = 0; k < N; ++k)
      for (int j = 0; j < NX; ++j) {
        t.work.state_slack_new(j, k) = VeskScalar(unit(rng));
        t.work.state_dual(j, k) = VeskScalar(0.3 * unit(rng));
      }
    for (int k = 0; k + 1 < N; ++k)
      for (int i = 0; i < NU; ++i) {
        t.work.input_slack_new(i, k) = VeskScalar(0.2 * unit(rng));
        t.work.input_dual(i, k) = VeskScalar(0.1 * unit(rng));
      }
    random_term(t, rng, 0.5);
    // The subproblem's own linear costs, which the term must leave alone.
    update_linear_cost(&t.solver);
    StateTrajectory q = t.work.q;
    q.col(N - 1) = t.work.p.col(N - 1);
    const InputTrajectory r = t.work.r;

    vesk_refresh_affine(&t.solver);
    ASSERT_EQ(t.work.affine_active, 1);
    update_linear_cost(&t.solver);
    update_primal(&t.solver);
    StatesD x;
    InputsD u;
    dense_subproblem(t, q, r, x, u);
    EXPECT_LE(relative_gap(t.work.u, u), CLOSE);
    EXPECT_LE(relative_gap(t.work.x, x), CLOSE);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

TEST(Affine, polished_and_plain_solves_agree_on_a_kkt_point_of_the_qp_with_the_term) {
  std::mt19937 rng(43);
  int polished = 0, agreed = 0, solved = 0;
  for (int n = 0; n < 24; ++n) {
    TestRecords t;
    if (!random_problem(t, rng)) continue;
    SCOPED_TRACE("problem " + std::to_string(n));
    random_term(t, rng, 0.2);
    TestRecords exact(t);
    // A term may leave no feasible point (proved, or a budget spent on it
    // at some shapes): nothing to compare then.
    if (vesk_solve_mpc_polished(&exact.solver, &exact.factor) != VESK_SOLVED) continue;
    ++solved;
    if (exact.work.polished != 1) continue;
    ++polished;
    const PolishCheck check = check_polished_point(exact.solver);
    EXPECT_EQ(check.failure, nullptr)
        << check.failure << " at knot " << check.k << ", element " << check.element;
    // ADMM alone, to a tight tolerance, reaches the same point.
    TestRecords plain(t);
    plain.settings.primal_tolerance = plain.settings.dual_tolerance =
        VeskScalar(VESK_SCALAR_IS_FLOAT ? 1e-4 : 1e-8);
    plain.settings.max_iterations = 20000;
    if (vesk_solve_mpc(&plain.solver) != VESK_SOLVED) continue;
    const double scale = double(t.work.input_max.maxCoeff());
    const double gap = (plain.work.u - exact.work.u).cwiseAbs().maxCoeff() / scale;
    EXPECT_LE(gap, VESK_SCALAR_IS_FLOAT ? 2e-2 : 1e-4);
    ++agreed;
  }
  // Most of the solved QPs are polished, and so would fail above if the
  // term were missing from any of the sweeps' costs or rollouts.
  EXPECT_GE(2 * polished, solved);
  EXPECT_GT(agreed, 0);
}

// One state element boxed to [-1, 1] that the inputs barely move: whether
// the QP is feasible is the term's doing. Every other element is free in a
// wide box.
struct Boxed {
  const char* name;
  double start, term;  // x[0] and c[0] of that element
  std::int32_t result;
};

TEST(Affine, a_proof_of_infeasibility_counts_the_term) {
  const Boxed cases[] = {
      {"the term pushes the element out of its box", 0.0, 5.0, VESK_INFEASIBLE},
      {"the term brings a start far outside back into the box", 10.0, -5.0, VESK_SOLVED},
  };
  for (const Boxed& c : cases) {
    SCOPED_TRACE(c.name);
    TestRecords t;
    t.work.Adyn = VeskScalar(0.5) * Eigen::Matrix<VeskScalar, NX, NX>::Identity();
    t.work.Bdyn.setConstant(VeskScalar(0.01));
    t.work.Q.setOnes();
    t.work.R.setOnes();
    t.work.input_min.setConstant(-1);
    t.work.input_max.setConstant(1);
    t.work.state_min.setConstant(-100);
    t.work.state_max.setConstant(100);
    t.work.state_min.row(0).setConstant(-1);
    t.work.state_max.row(0).setConstant(1);
    t.work.Xref.setZero();
    t.work.Uref.setZero();
    for (auto* m : {&t.work.x, &t.work.state_slack, &t.work.state_slack_new, &t.work.state_dual})
      m->setZero();
    for (auto* m : {&t.work.u, &t.work.input_slack, &t.work.input_slack_new, &t.work.input_dual})
      m->setZero();
    t.work.x(0, 0) = VeskScalar(c.start);
    t.work.affine_term(0, 0) = VeskScalar(c.term);
    vesk_default_settings(&t.settings);
    ASSERT_EQ(vesk_compute_cache(&t.solver, VESK_DEFAULT_RHO), VESK_OK);
    ASSERT_EQ(vesk_setup(&t.solver, &t.factor), VESK_OK);
    EXPECT_EQ(vesk_solve_mpc_polished(&t.solver, &t.factor), c.result);
    TestRecords plain(t);
    EXPECT_EQ(vesk_solve_mpc(&plain.solver), c.result);
  }
}

}  // namespace
