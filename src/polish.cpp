// The exact finish: the QP that the iteration converges to, solved on an
// active set that a short try of equality-constrained solves (EQPs) improves
// until it meets the KKT conditions, and accepted only then.
//
// The QP, over x_1..x_{N-1} and u_0..u_{N-2} with x_0 given:
//   sum_k (1/2 u_k' R u_k + r_k' u_k) + sum_{k=1}^{N-2} (1/2 x_k' Q x_k + q_k' x_k)
//   + 1/2 x_{N-1}' QT x_{N-1} + q_T' x_{N-1}
// with r_k = -(R .* uref_k), q_k = -(Q .* xref_k), q_T = -T' xref_{N-1}, the
// dynamics x_{k+1} = A x_k + B u_k + c_k (c the affine term), and the held elements fixed at their
// bounds. A soft state element (weight w) adds w * dist(x, box) to it: held at a bound it is as a
// hard one, with a multiplier of at most w; beyond its bound it adds the linear cost +-w and is
// free otherwise. QT = Pinf - rho I and T = Pinf, or with the per-stage cache QT = QN and T =
// terminal_linear. With full weights Q and R are matrices, each stage adds
// x_k' S u_k (at k = 0, with x_0 given, a linear cost on u_0), and
// q_k = -(Q xref_k + S uref_k), r_k = -(S' xref_k + R uref_k).
//
// One EQP. The factorisation (VeskPolishFactor) is the QP's with no bound
// held. Every held bound, input or state, gets a multiplier nu that adds
// nu e to the linear cost at its place, so the solution is affine in nu:
//   z(nu) = z0 - sum_b nu_b g_b,  g_b = H^-1 c_b,
// z0 the solution with nothing held, g_b minus the response to a unit linear
// cost at bound b (one backward and one forward sweep). At the held places
// C z(nu) = bound, that is S nu = C z0 - bound with S = C H^-1 C', symmetric
// and positive semidefinite. S is kept as its Cholesky factor, one row and
// column added per held bound and removed by a rank-one update when a bound
// is freed; a bound whose pivot vanishes is implied by the others (a state
// fixed by held inputs), so it stays out and is judged as a free variable.
// A last sweep with nu in the linear costs gives the solution, and an
// adjoint sweep the costates and the input multipliers.
//
// The try. The first set holds a bound when rho*dual + c*(value - bound)
// pushes against it (c = 10 rho): the dual's sign and the distance together.
// After an EQP that is no KKT point, every violated free bound is held and
// every held bound whose multiplier pulls is freed, all at once (a
// primal-dual active-set step). After a cycle, a failed EQP or two steps
// that do not reduce the violation, it changes one bound at a time from the
// best set seen, the worst violation first. At most POLISH_MAX_SOLVES EQPs.
//
// Everything is computed in double, in fixed-size locals, and written to the
// workspace only once a result is accepted. Every product is lazy, so that
// nothing reaches Eigen's heap-capable kernels.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "admm_internal.h"

namespace {

constexpr int N = HORIZON;
constexpr int NX = STATE_DIM;
constexpr int NU = INPUT_DIM;
// Bound b is input (k, i) = (b / NU, b % NU) below INPUT_BOUNDS, else state
// (k, j) = (1 + s / NX, s % NX) with s = b - INPUT_BOUNDS: knot 0's state is
// given. Inputs come first, so that a state implied by held inputs is the
// one left out.
constexpr int INPUT_BOUNDS = NU * (N - 1);
constexpr int BOUNDS = POLISH_BOUNDS;
constexpr int HELD = POLISH_MAX_HELD;
constexpr int PACKED = HELD * (HELD + 1) / 2;

using StateMatrix = Eigen::Matrix<double, NX, NX>;
using StateColumn = Eigen::Matrix<double, NX, 1>;
using InputColumn = Eigen::Matrix<double, NU, 1>;
using States = Eigen::Matrix<double, NX, N>;
using Inputs = Eigen::Matrix<double, NU, N - 1>;

// A free variable may lie this far outside its box (absolute), a rounding
// error of the solve, not a violated bound; a held state this far from its
// bound, relative to the bound where that exceeds 1.
constexpr double MARGIN = VESK_SCALAR_IS_FLOAT ? 1e-5 : 1e-9;
// A free input's stationarity, R u + r + B' lambda = 0, may miss by this much
// relative to the magnitudes it sums (the rollout's included), or by the
// sweeps' own rounding where that is more: SWEEP_ROUNDING units of double's
// rounding times the factorisation's condition. A stiff terminal weight
// (QN = w I, w = 1e5 .. 1e10 on the 12-state model) makes the condition,
// and the residual of a correct solve, grow with w; measured, the residual
// stays below 0.7 units times the condition.
constexpr double STATIONARITY = 1e-10;
constexpr double SWEEP_ROUNDING = 64.0;
// A held bound's pivot below this fraction of its diagonal of S: the bound
// is implied by those already held (exactly dependent, up to rounding).
constexpr double DEPENDENT = 1e-7;
// The first set's weight on the distance to a bound, in units of rho.
constexpr double FIRST_SET_DISTANCE = 10.0;
// Single changes remembered for the best set.
constexpr int CHANGES = 8;

// ---------------------------------------------------------------------------
// The QP's data and its sweeps

struct Place {
  bool input;
  int k, e;  // knot and element
};

Place place(int b) {
  if (b < INPUT_BOUNDS) return {true, b / NU, b % NU};
  const int s = b - INPUT_BOUNDS;
  return {false, 1 + s / NX, s % NX};
}

// The place of bound b + 1, from b's, without a division: the loops over
// every bound walk them in order.
inline void advance(Place& at) {
  if (++at.e < (at.input ? NU : NX)) return;
  at.e = 0;
  ++at.k;
  if (at.input && at.k == N - 1) at = {false, 1, 0};
}

inline double value_at(const States& x, const Inputs& u, const Place& at) {
  return at.input ? u(at.e, at.k) : x(at.e, at.k);
}

double value_at(const States& x, const Inputs& u, int b) { return value_at(x, u, place(b)); }

// A bound at or beyond VESK_INFINITE_BOUND on its open side is no bound:
// an infinity, as the clip of the iteration (which never reaches it) has it.
inline double lower_at(const VeskWorkspace& w, const Place& at) {
  const VeskScalar lower = at.input ? w.input_min(at.e, at.k) : w.state_min(at.e, at.k);
  return lower <= -VeskScalar(VESK_INFINITE_BOUND) ? -INFINITY : double(lower);
}

inline double upper_at(const VeskWorkspace& w, const Place& at) {
  const VeskScalar upper = at.input ? w.input_max(at.e, at.k) : w.state_max(at.e, at.k);
  return upper >= VeskScalar(VESK_INFINITE_BOUND) ? INFINITY : double(upper);
}

double lower_of(const VeskWorkspace& w, int b) { return lower_at(w, place(b)); }
double upper_of(const VeskWorkspace& w, int b) { return upper_at(w, place(b)); }

double bound_of(const VeskWorkspace& w, int b, signed char side) {
  return side > 0 ? upper_of(w, b) : lower_of(w, b);
}

// A set gives each bound a side: 0 free, +-1 held at the upper or lower
// bound, +-2 beyond it (a soft state element whose multiplier is fixed at
// +-w, its weight: a linear term, no equality).
bool held(signed char side) { return side == 1 || side == -1; }
bool beyond(signed char side) { return side == 2 || side == -2; }
signed char side_of_beyond(signed char side) { return side > 0 ? 1 : -1; }

// The soft box's weight at bound b: 0 (hard) for inputs and hard states.
inline double weight_at(const VeskWorkspace& w, const Place& at) {
  return at.input ? 0.0 : double(w.state_bound_weight(at.e));
}

double weight_of(const VeskWorkspace& w, int b) { return weight_at(w, place(b)); }

// The penalty each element's dual is scaled by (dual = multiplier /
// penalty): rho, or with the per-stage cache rho / scale^2 per element,
// for a state times its knot's narrowing squared, as the phases compute
// it.
struct Penalty {
  const VeskCache* cache;
  double state(int j, int k) const {
#if VESK_STAGE_CACHE
    const VeskScalar n = cache->state_narrowing(j, k);
    return double(cache->state_penalty(j) * (n * n));
#else
    (void)j, (void)k;
    return double(cache->rho);
#endif
  }
  double input(int i, int) const {
#if VESK_STAGE_CACHE
    return double(cache->input_penalty(i));
#else
    (void)i;
    return double(cache->rho);
#endif
  }
  double of(const Place& at) const { return at.input ? input(at.e, at.k) : state(at.e, at.k); }
};

Penalty penalty_of(const VeskCache& cache) { return {&cache}; }

// Multipliers over their elements' penalties (the same bits as one division
// by rho when every penalty is rho).
States over_states(const States& m, const Penalty& penalty) {
#if VESK_STAGE_CACHE
  States out;
  for (int k = 0; k < N; ++k)
    for (int j = 0; j < NX; ++j) out(j, k) = m(j, k) / penalty.state(j, k);
  return out;
#else
  return m / double(penalty.cache->rho);  // one penalty: a division of the whole block
#endif
}

Inputs over_inputs(const Inputs& m, const Penalty& penalty) {
#if VESK_STAGE_CACHE
  Inputs out;
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i) out(i, k) = m(i, k) / penalty.input(i, k);
  return out;
#else
  return m / double(penalty.cache->rho);
#endif
}

// The QP's linear costs and the initial state, in double, and the affine
// term c of the dynamics with the costs that carry it into the sweeps.
struct Problem {
  States q;  // column k for knot k >= 1; column N-1 is q_T
  Inputs r;
  StateColumn x0;
  bool affine;                         // c is not zero; without it the rest is unused
  Eigen::Matrix<double, NX, N - 1> c;  // x_{k+1} = A x_k + B u_k + c_k
  States q_affine;                     // the sweeps add these to q and r
  Inputs r_affine;
};

// With the affine term the QP's trajectory is a particular one plus a
// deviation that follows the linear model from x_0: xbar_0 = 0 under the
// factorisation's feedback, ubar_k = -K_k xbar_k, xbar_{k+1} = A xbar_k +
// B ubar_k + c_k. In the deviation the costs gain Q xbar_k, R ubar_k and
// QT xbar_{N-1}, and its sweep's u = ubar - K (x - xbar) - d = -K x - d:
// the sweeps run on the shifted costs, and their rollouts add c.
void affine_costs(const VeskPolishFactor& f, Problem& problem) {
  StateColumn xbar = StateColumn::Zero();
  problem.q_affine.col(0).setZero();
  if (f.full_weights != 0) {
    // With full weights Q xbar_k + S ubar_k and S' xbar_k + R ubar_k: knot
    // k's state cost needs ubar_k, so each is written on its own interval.
    for (int k = 0; k < N - 1; ++k) {
      InputColumn ubar;
      ubar.noalias() = -f.stage[k].K.lazyProduct(xbar);
      problem.r_affine.col(k).noalias() = f.input_weight.lazyProduct(ubar);
      problem.r_affine.col(k).noalias() += f.cross_weight.transpose().lazyProduct(xbar);
      if (k > 0) {
        problem.q_affine.col(k).noalias() = f.state_weight.lazyProduct(xbar);
        problem.q_affine.col(k).noalias() += f.cross_weight.lazyProduct(ubar);
      }
      StateColumn next;
      next.noalias() = f.Adyn.lazyProduct(xbar) + f.Bdyn.lazyProduct(ubar);
      xbar = next + problem.c.col(k);
    }
    problem.q_affine.col(N - 1).noalias() = f.QT.lazyProduct(xbar);
    return;
  }
  for (int k = 0; k < N - 1; ++k) {
    InputColumn ubar;
    ubar.noalias() = -f.stage[k].K.lazyProduct(xbar);
    problem.r_affine.col(k) = f.R.cwiseProduct(ubar);
    StateColumn next;
    next.noalias() = f.Adyn.lazyProduct(xbar) + f.Bdyn.lazyProduct(ubar);
    xbar = next + problem.c.col(k);
    if (k + 1 < N - 1) problem.q_affine.col(k + 1) = f.Q.cwiseProduct(xbar);
  }
  problem.q_affine.col(N - 1).noalias() = f.QT.lazyProduct(xbar);
}

// The solution for linear costs q and r with no bound held:
//   p_{N-1} = q_{N-1}
//   d_k = Quu_inv_k (B' p_{k+1} + r_k)
//   p_k = q_k + AmBKt_k p_{k+1} - K_k' r_k
//   u_k = -K_k x_k - d_k,  x_{k+1} = A x_k + B u_k (+ c_k)
// with the affine term's costs added to q and r when it has one.
// held(k, u_k) may replace held inputs by their bounds before the step, so
// that x stays the rollout of u.
template <typename Held>
void sweep(const VeskPolishFactor& f, const Problem& problem, const States& q, const Inputs& r,
           Held&& held, States& x, Inputs& u) {
  Inputs d;
  StateColumn p = q.col(N - 1);
  if (problem.affine) p += problem.q_affine.col(N - 1);
  for (int k = N - 2; k >= 0; --k) {
    const VeskPolishStage& stage = f.stage[k];
    InputColumn s = r.col(k);
    if (problem.affine) s += problem.r_affine.col(k);
    s.noalias() += f.Bdyn.transpose().lazyProduct(p);
    d.col(k).noalias() = stage.Quu_inv.lazyProduct(s);
    if (k == 0) break;
    StateColumn previous = q.col(k);
    if (problem.affine) previous += problem.q_affine.col(k);
    previous.noalias() += stage.AmBKt.lazyProduct(p);
    if (problem.affine) {
      previous.noalias() -= stage.K.transpose().lazyProduct(r.col(k) + problem.r_affine.col(k));
    } else {
      previous.noalias() -= stage.K.transpose().lazyProduct(r.col(k));
    }
    p = previous;
  }
  x.col(0) = problem.x0;
  for (int k = 0; k < N - 1; ++k) {
    InputColumn step;
    step.noalias() = -f.stage[k].K.lazyProduct(x.col(k)) - d.col(k);
    held(k, step);
    u.col(k) = step;
    x.col(k + 1).noalias() = f.Adyn.lazyProduct(x.col(k)) + f.Bdyn.lazyProduct(step);
    if (problem.affine) x.col(k + 1) += problem.c.col(k);
  }
}

// Unit responses computed together: up to RESPONSES right-hand sides in
// one backward and one forward sweep, as fixed-size blocks.
constexpr int RESPONSES = POLISH_MAX_HELD < 4 ? POLISH_MAX_HELD : 4;
using StateBlock = Eigen::Matrix<double, NX, RESPONSES>;
using InputBlock = Eigen::Matrix<double, NU, RESPONSES>;

// The responses to a unit linear cost at each of the bounds fresh[0..width)
// alone, from x_0 = 0 (each -g_b), read at the `count` places `at`:
// value[a][c] is column c's value at place a. The backward sweep starts at
// the latest of the fresh bounds' knots (a column enters at its own knot:
// before it, its cost-to-go is zero), the forward one ends at the latest
// place read.
void respond(const VeskPolishFactor& f, const int* fresh, int width, const Place* at, int count,
             double (*value)[RESPONSES]) {
  Place column[RESPONSES];
  int first = 0;
  for (int c = 0; c < width; ++c) {
    column[c] = place(fresh[c]);
    first = column[c].k > first ? column[c].k : first;
  }
  InputBlock d[N - 1];
  StateBlock p = StateBlock::Zero();
  for (int k = first; k >= 0; --k) {
    if (k < N - 1) {
      if (k < first) {
        InputBlock s;
        s.noalias() = f.Bdyn.transpose().lazyProduct(p);
        d[k].noalias() = f.stage[k].Quu_inv.lazyProduct(s);
        if (k > 0) {
          const StateBlock next = p;
          p.noalias() = f.stage[k].AmBKt.lazyProduct(next);
        }
      } else {
        d[k].setZero();
      }
    }
    for (int c = 0; c < width; ++c) {
      if (column[c].k != k) continue;
      if (column[c].input) {
        d[k].col(c) = f.stage[k].Quu_inv.col(column[c].e);
        p.col(c) = -f.stage[k].K.row(column[c].e).transpose();
      } else {
        p.col(c) = StateColumn::Unit(column[c].e);
      }
    }
  }
  // The places read at each knot, as lists: knot k's first at head[k].
  int head[N], next[HELD + RESPONSES];
  int last = 0;
  for (int k = 0; k < N; ++k) head[k] = -1;
  for (int a = count - 1; a >= 0; --a) {
    next[a] = head[at[a].k];
    head[at[a].k] = a;
    last = at[a].k > last ? at[a].k : last;
  }
  StateBlock x = StateBlock::Zero();
  for (int k = 0; k <= last; ++k) {
    // Past the latest fresh knot every column's feedforward is zero.
    InputBlock u = InputBlock::Zero();
    if (k < N - 1) u.noalias() -= f.stage[k].K.lazyProduct(x);
    if (k <= first && k < N - 1) u -= d[k];
    for (int a = head[k]; a >= 0; a = next[a])
      for (int c = 0; c < width; ++c) value[a][c] = at[a].input ? u(at[a].e, c) : x(at[a].e, c);
    if (k < last) {
      const StateBlock previous = x;
      x.noalias() = f.Adyn.lazyProduct(previous) + f.Bdyn.lazyProduct(u);
    }
  }
}

// ---------------------------------------------------------------------------
// The held bounds' system S = L L', packed by rows: L(i, j) at i(i+1)/2 + j.

constexpr signed char OUT = 0, FACTORED = 1, IMPLIED = 2;

struct Held {
  int count;
  int bound[HELD];           // row i of L belongs to bound[i]
  double L[PACKED];          // only the first count rows are in use
  signed char role[BOUNDS];  // OUT, FACTORED, or IMPLIED by the factored ones
};

double* row_of(double* L, int i) { return L + i * (i + 1) / 2; }
double& entry(double* L, int i, int j) { return row_of(L, i)[j]; }

// Adds bound b with its column of S against the factored bounds (s, in row
// order) and its diagonal sigma:
//   L l = s,  delta = sigma - l'l,  new row [l', sqrt(delta)].
// A pivot that vanishes against sigma makes b implied instead.
void add_held(Held& h, int b, const double* s, double sigma) {
  double* row = row_of(h.L, h.count);
  double sum = 0.0;
  for (int i = 0; i < h.count; ++i) {
    const double* Li = row_of(h.L, i);
    double l = s[i];
    for (int j = 0; j < i; ++j) l -= Li[j] * row[j];
    l /= Li[i];
    row[i] = l;
    sum += l * l;
  }
  const double delta = sigma - sum;
  if (!(delta > DEPENDENT * sigma) || !std::isfinite(delta)) {
    h.role[b] = IMPLIED;
    return;
  }
  row[h.count] = std::sqrt(delta);
  h.bound[h.count] = b;
  h.role[b] = FACTORED;
  ++h.count;
}

// Removes row and column a. The rows below keep their products with each
// other only once column a's part, v, is folded into the block below a:
//   L22 L22' := L22 L22' + v v'
// a rank-one update by plane rotations; then the rows close up.
void drop_held(Held& h, int a) {
  double v[HELD];
  const int n = h.count;
  for (int i = a + 1; i < n; ++i) v[i] = entry(h.L, i, a);
  for (int c = a + 1; c < n; ++c) {
    double& diagonal = entry(h.L, c, c);
    const double r = std::sqrt(diagonal * diagonal + v[c] * v[c]);  // S's entries are moderate
    const double cosine = r / diagonal, sine = v[c] / diagonal;
    diagonal = r;
    for (int i = c + 1; i < n; ++i) {
      double& l = entry(h.L, i, c);
      l = (l + sine * v[i]) / cosine;
      v[i] = cosine * v[i] - sine * l;
    }
  }
  h.role[h.bound[a]] = OUT;
  // Row i moves to i - 1 without its entry a; every entry moves down, so
  // copying in order never reads an entry already overwritten.
  int to = a * (a + 1) / 2;
  for (int i = a + 1; i < n; ++i) {
    const double* Li = row_of(h.L, i);
    for (int j = 0; j <= i; ++j)
      if (j != a) h.L[to++] = Li[j];
    h.bound[i - 1] = h.bound[i];
  }
  h.count = n - 1;
}

// nu := S^-1 rhs, by the two triangular solves.
void solve_held(Held& h, double* nu) {
  for (int i = 0; i < h.count; ++i) {
    const double* Li = row_of(h.L, i);
    for (int j = 0; j < i; ++j) nu[i] -= Li[j] * nu[j];
    nu[i] /= Li[i];
  }
  for (int i = h.count - 1; i >= 0; --i) {
    for (int j = i + 1; j < h.count; ++j) nu[i] -= entry(h.L, j, i) * nu[j];
    nu[i] /= entry(h.L, i, i);
  }
}

// Makes the factored bounds those of `side`: frees what is no longer held,
// and, once anything was freed, retries the implied ones; then adds the
// bounds not yet in, in order (inputs first), their responses computed
// RESPONSES at a time. A side that flips changes the right-hand side only:
// S is the same. Returns false when some bound did not fit.
bool sync_held(const VeskPolishFactor& f, const signed char* side, Held& h) {
  bool freed = false;
  for (int a = h.count - 1; a >= 0; --a)
    if (!held(side[h.bound[a]])) {
      drop_held(h, a);
      freed = true;
    }
  for (int b = 0; b < BOUNDS; ++b)
    if (h.role[b] == IMPLIED && (!held(side[b]) || freed)) h.role[b] = OUT;
  // Row a of L was read at place row_place[a] in this batch's responses.
  Place at[HELD + RESPONSES];
  int row_place[HELD];
  double value[HELD + RESPONSES][RESPONSES];
  double s[HELD];
  int fresh[RESPONSES];
  for (int b = 0;;) {
    int width = 0;
    for (; b < BOUNDS && width < RESPONSES; ++b)
      if (held(side[b]) && h.role[b] == OUT) fresh[width++] = b;
    if (width == 0) return true;
    if (h.count == HELD) return false;
    const int known = h.count;
    for (int a = 0; a < known; ++a) {
      at[a] = place(h.bound[a]);
      row_place[a] = a;
    }
    for (int c = 0; c < width; ++c) at[known + c] = place(fresh[c]);
    respond(f, fresh, width, at, known + width, value);
    for (int c = 0; c < width; ++c) {
      if (h.count == HELD) return false;
      for (int a = 0; a < h.count; ++a) s[a] = -value[row_place[a]][c];
      const int row = h.count;
      add_held(h, fresh[c], s, -value[known + c][c]);
      if (h.count > row) row_place[row] = known + c;
    }
  }
}

// ---------------------------------------------------------------------------
// One EQP and its verdict

// What an EQP gives: the point and its multipliers (the state ones zero but
// at the factored states).
struct Point {
  States x;
  Inputs u;
  States state_multiplier;
  Inputs input_multiplier;
};

// The EQP of the factored bounds:
//   S nu = C z0 - bound,  then the sweep with nu in the linear costs,
// where the elements beyond their soft bounds add their fixed multipliers
// +-w to the linear cost first (z0 is then one more sweep, for that cost),
// the held inputs put at their bounds exactly during the rollout (they come
// out within rounding of them anyway). Then the costates
//   lambda_{N-1} = QT x_{N-1} + q_T + nu_{N-1},
//   lambda_k = Q x_k + q_k + A' lambda_{k+1} + nu_k,
//   nu_input_k = -(R u_k + r_k + B' lambda_{k+1}),
// which for an input not factored is its stationarity residual instead.
// False when such an input is not stationary to the tolerance of the terms
// summed (`size` follows their magnitudes, cancellation included, and the
// states' with the magnitudes of the rollout that made them).
bool solve_eqp(const VeskPolishFactor& f, const VeskWorkspace& w, const Problem& problem,
               const States& base_x, const Inputs& base_u, const signed char* side, Held& h,
               Point& z) {
  States q = problem.q;
  Inputs r = problem.r;
  z.state_multiplier.setZero();
  bool any_beyond = false;
  for (int b = INPUT_BOUNDS; b < BOUNDS; ++b)
    if (beyond(side[b])) {
      const Place at = place(b);
      const double multiplier = side_of_beyond(side[b]) * weight_of(w, b);
      q(at.e, at.k) += multiplier;
      z.state_multiplier(at.e, at.k) = multiplier;
      any_beyond = true;
    }
  // z0 for this linear cost, in z until the last sweep overwrites it.
  if (any_beyond) {
    sweep(
        f, problem, q, r, [](int, InputColumn&) {}, z.x, z.u);
  } else {
    z.x = base_x;
    z.u = base_u;
  }
  double nu[HELD];
  for (int a = 0; a < h.count; ++a) {
    const int b = h.bound[a];
    nu[a] = value_at(z.x, z.u, b) - bound_of(w, b, side[b]);
  }
  solve_held(h, nu);
  for (int a = 0; a < h.count; ++a) {
    const Place at = place(h.bound[a]);
    if (at.input) {
      r(at.e, at.k) += nu[a];
    } else {
      q(at.e, at.k) += nu[a];
      z.state_multiplier(at.e, at.k) = nu[a];
    }
  }
  if (h.count > 0) {
    sweep(
        f, problem, q, r,
        [&](int k, InputColumn& step) {
          for (int i = 0; i < NU; ++i) {
            const int b = k * NU + i;
            if (h.role[b] == FACTORED) step(i) = bound_of(w, b, side[b]);
          }
        },
        z.x, z.u);
  }

  // The magnitudes each state was summed from, |A| |x_k| + |B| |u_k| down
  // the rollout: a state that cancels to near zero still carries the
  // rounding of its terms. In q, which the sweeps no longer need.
  States& rolled = q;
  rolled.col(0) = z.x.col(0).cwiseAbs();
  for (int k = 0; k < N - 1; ++k) {
    rolled.col(k + 1).noalias() = f.Adyn.cwiseAbs().lazyProduct(rolled.col(k)) +
                                  f.Bdyn.cwiseAbs().lazyProduct(z.u.col(k).cwiseAbs());
    if (problem.affine) rolled.col(k + 1) += problem.c.col(k).cwiseAbs();
  }
  const double tolerance = std::fmax(STATIONARITY, SWEEP_ROUNDING * DBL_EPSILON * f.condition);
  StateColumn lambda, size;
  lambda.noalias() = f.QT.lazyProduct(z.x.col(N - 1));
  lambda += problem.q.col(N - 1) + z.state_multiplier.col(N - 1);
  size.noalias() = f.QT.cwiseAbs().lazyProduct(rolled.col(N - 1));
  size += problem.q.col(N - 1).cwiseAbs() + z.state_multiplier.col(N - 1).cwiseAbs();
  bool stationary = true;
  const bool full = f.full_weights != 0;
  for (int k = N - 2; k >= 0; --k) {
    // R u_k, with full weights R u_k + S' x_k, and the magnitudes it sums.
    InputColumn Ru, Ru_size;
    if (full) {
      Ru.noalias() = f.input_weight.lazyProduct(z.u.col(k));
      Ru.noalias() += f.cross_weight.transpose().lazyProduct(z.x.col(k));
      Ru_size.noalias() = f.input_weight.cwiseAbs().lazyProduct(z.u.col(k).cwiseAbs());
      Ru_size.noalias() += f.cross_weight.transpose().cwiseAbs().lazyProduct(rolled.col(k));
    } else {
      Ru = f.R.asDiagonal() * z.u.col(k);
      Ru_size = Ru.cwiseAbs();
    }
    z.input_multiplier.col(k).noalias() =
        -(Ru + problem.r.col(k) + f.Bdyn.transpose().lazyProduct(lambda));
    InputColumn input_size;
    input_size.noalias() =
        Ru_size + problem.r.col(k).cwiseAbs() + f.Bdyn.transpose().cwiseAbs().lazyProduct(size);
    for (int i = 0; i < NU; ++i)
      if (h.role[k * NU + i] != FACTORED &&
          !(std::abs(z.input_multiplier(i, k)) <= tolerance * input_size(i))) {
        stationary = false;
      }
    if (k > 0) {
      // Q x_k, with full weights Q x_k + S u_k, and its magnitudes.
      StateColumn Qx, Qx_size;
      if (full) {
        Qx.noalias() = f.state_weight.lazyProduct(z.x.col(k));
        Qx.noalias() += f.cross_weight.lazyProduct(z.u.col(k));
        Qx_size.noalias() = f.state_weight.cwiseAbs().lazyProduct(rolled.col(k));
        Qx_size.noalias() += f.cross_weight.cwiseAbs().lazyProduct(z.u.col(k).cwiseAbs());
      } else {
        Qx = f.Q.asDiagonal() * z.x.col(k);
        Qx_size = f.Q.asDiagonal() * rolled.col(k);
      }
      StateColumn previous, previous_size;
      previous.noalias() = f.Adyn.transpose().lazyProduct(lambda);
      previous += Qx + problem.q.col(k) + z.state_multiplier.col(k);
      previous_size.noalias() = f.Adyn.transpose().cwiseAbs().lazyProduct(size);
      previous_size += Qx_size;
      previous_size += problem.q.col(k).cwiseAbs() + z.state_multiplier.col(k).cwiseAbs();
      lambda = previous;
      size = previous_size;
    }
  }
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i)
      if (h.role[k * NU + i] != FACTORED) z.input_multiplier(i, k) = 0.0;
  return stationary;
}

// A change of one bound: to side `to` (0 frees it), and by how much its
// violation (in the units of a slack: a distance, or a multiplier over its
// penalty)
// asks for it.
struct Change {
  int bound;
  signed char to;
  double amount;
};

// The verdict on an EQP's point. kkt: every condition of the acceptance
// holds. Otherwise `violation` sums what the set can mend (free variables
// beyond their box, held bounds whose multiplier pulls), `next` is the set
// with all of it mended, `changes` the worst few of them, largest first,
// and `broken` says that something else failed (a held state off its
// bound, an implied bound outside its box, stationarity, a value that is
// not finite when stored).
struct Verdict {
  bool kkt, broken;
  double violation;
  int change_count;
  Change changes[CHANGES];
};

void note_change(Verdict& v, int b, signed char to, double amount) {
  v.violation += amount;
  int at = v.change_count < CHANGES ? v.change_count++ : CHANGES;
  if (at == CHANGES) {
    if (!(amount > v.changes[CHANGES - 1].amount)) return;
    at = CHANGES - 1;
  }
  while (at > 0 && v.changes[at - 1].amount < amount) {
    v.changes[at] = v.changes[at - 1];
    --at;
  }
  v.changes[at] = {b, to, amount};
}

template <typename Matrix>
bool finite_when_stored(const Matrix& m) {
  return m.template cast<VeskScalar>().allFinite();
}

bool all_free(const signed char* side) {
  int any = 0;
  for (int b = 0; b < BOUNDS; ++b) any |= side[b];
  return any == 0;
}

// Bounds as the try takes them, in double: at or beyond VESK_INFINITE_BOUND
// an infinity (see lower_at).
template <typename Bounds>
auto open_lower(const Bounds& lower) {
  return (lower.array() <= -VeskScalar(VESK_INFINITE_BOUND))
      .select(-INFINITY, lower.template cast<double>().array());
}

template <typename Bounds>
auto open_upper(const Bounds& upper) {
  return (upper.array() >= VeskScalar(VESK_INFINITE_BOUND))
      .select(INFINITY, upper.template cast<double>().array());
}

// Every value inside its enabled box within MARGIN, by the free element's
// test of judge (lower - MARGIN - value <= 0 and value - upper - MARGIN
// <= 0), over whole blocks.
bool free_values_inside(const VeskSettings& settings, const VeskWorkspace& w, const Point& z) {
  if (settings.input_bounds_enabled != 0) {
    const Inputs lower = open_lower(w.input_min), upper = open_upper(w.input_max);
    const Inputs below = lower.array() - MARGIN - z.u.array();
    const Inputs above = z.u.array() - upper.array() - MARGIN;
    if (!((below.array() <= 0.0).all() && (above.array() <= 0.0).all())) return false;
  }
  if (settings.state_bounds_enabled != 0) {
    using Chosen = Eigen::Matrix<double, NX, N - 1>;  // knots 1..N-1
    const Chosen lower = open_lower(w.state_min.rightCols<N - 1>());
    const Chosen upper = open_upper(w.state_max.rightCols<N - 1>());
    const Chosen below = lower.array() - MARGIN - z.x.rightCols<N - 1>().array();
    const Chosen above = z.x.rightCols<N - 1>().array() - upper.array() - MARGIN;
    if (!((below.array() <= 0.0).all() && (above.array() <= 0.0).all())) return false;
  }
  return true;
}

// A free element lies in its box (within MARGIN) where the bounds are on;
// a held one lies at its bound, and its multiplier pushes outward at its
// side, unless the box is a single point, where either sign is right; a
// soft one's multiplier is at most its weight w, and an element beyond its
// soft bound (multiplier +-w) lies on that side of it.
// (Crossed boxes never get here.) A held input is its bound exactly; a held
// state is rolled out and meets its bound only as well as S was solved.
Verdict judge(const VeskSettings& settings, const VeskWorkspace& w, const Penalty& rho,
              const signed char* side, const Held& h, const Point& z, bool stationary,
              signed char* next) {
  Verdict v = {};
  v.broken = !stationary || !finite_when_stored(z.x) || !finite_when_stored(z.u) ||
             !finite_when_stored(over_inputs(z.input_multiplier, rho)) ||
             !finite_when_stored(over_states(z.state_multiplier, rho));
  std::memcpy(next, side, BOUNDS);
  // With every side free (nothing held, implied or beyond) the loop below
  // notes a change only for a value outside its box: the blocks tell that
  // at once, where no bound binds.
  if (all_free(side) && free_values_inside(settings, w, z)) {
    v.kkt = !v.broken;
    return v;
  }
  Place at = {true, 0, 0};
  for (int b = 0; b < BOUNDS; ++b, advance(at)) {
    const bool bounded =
        at.input ? settings.input_bounds_enabled != 0 : settings.state_bounds_enabled != 0;
    if (!bounded) continue;
    const double value = value_at(z.x, z.u, at);
    const double lower = lower_at(w, at), upper = upper_at(w, at);
    if (h.role[b] == FACTORED) {
      const double bound = side[b] > 0 ? upper : lower;
      if (!(std::abs(value - bound) <= MARGIN * std::fmax(1.0, std::abs(bound)))) v.broken = true;
      const double multiplier =
          at.input ? z.input_multiplier(at.e, at.k) : z.state_multiplier(at.e, at.k);
      if (lower != upper && side[b] * multiplier < 0.0) {
        note_change(v, b, 0, std::abs(multiplier) / rho.of(at));
        next[b] = 0;
      }
      // A soft bound holds with a multiplier of at most its weight; one
      // that pushes harder puts the element beyond it.
      const double weight = weight_of(w, b);
      if (weight > 0.0) {
        const signed char push = lower != upper ? side[b] : multiplier > 0.0 ? 1 : -1;
        const double excess = push * multiplier - weight;
        if (excess > 0.0) {
          note_change(v, b, static_cast<signed char>(2 * push), excess / rho.of(at));
          next[b] = static_cast<signed char>(2 * push);
        }
      }
      continue;
    }
    if (beyond(side[b])) {
      // Beyond a soft bound, with the multiplier fixed at +-w: the element
      // must lie on that side of its bound (within the margin).
      const signed char to = side_of_beyond(side[b]);
      const double inside = to > 0 ? upper - MARGIN - value : value - (lower + MARGIN);
      if (!(inside <= 0.0)) {
        if (std::isnan(inside)) {
          v.broken = true;
          continue;
        }
        note_change(v, b, to, inside);
        next[b] = to;
      }
      continue;
    }
    const double below = lower - MARGIN - value, above = value - upper - MARGIN;
    if (!(below <= 0.0 && above <= 0.0)) {
      if (h.role[b] == IMPLIED || !(below <= 0.0 || above <= 0.0)) {
        v.broken = true;  // implied elsewhere, or NaN
        continue;
      }
      const signed char to = above > 0.0 ? 1 : -1;
      note_change(v, b, to, to > 0 ? above : below);
      next[b] = to;
    }
  }
  v.kkt = !v.broken && v.change_count == 0;
  return v;
}

// ---------------------------------------------------------------------------
// The try

// A hash of a set in the manner of FNV-1a, eight sides a step, to tell one
// seen before.
std::uint64_t fingerprint(const signed char* side) {
  std::uint64_t hash = 1469598103934665603ull;
  int b = 0;
  for (; b + 8 <= BOUNDS; b += 8) {  // eight sides at a time
    std::uint64_t word;
    std::memcpy(&word, side + b, sizeof word);
    hash ^= word;
    hash *= 1099511628211ull;
    hash ^= hash >> 29;
  }
  for (; b < BOUNDS; ++b) {
    hash ^= static_cast<unsigned char>(side[b]);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Where the first set reads its values: the iterate's x and u, or, for the
// try before any iteration, the new slacks, which a shift of the warm start
// moves one knot with the duals (x and u stay where the last solve left
// them).
enum class FirstSet { ITERATE, SLACKS };

// The first set: held at the upper bound when rho*dual + c*(value - upper)
// > 0, at the lower one when rho*dual + c*(value - lower) < 0, from the
// values and duals (knot 0's state is given), with the element's penalty
// for rho. Both at once only in a crossed box, which the try refuses
// anyway. A soft element whose new slack lies outside its box starts
// beyond its bound.
// One knot's column of the first set, written to side in the bounds'
// order (the elements'), with the same products as one element at a time.
template <typename Column>
void first_column(const Column& value, const Column& dual, const Column& rho, const Column& lower,
                  const Column& upper, signed char* side) {
  Column pushed, c, to_upper, to_lower;
  pushed.array() = rho.array() * dual.array();
  c.array() = FIRST_SET_DISTANCE * rho.array();
  to_upper.array() = pushed.array() + c.array() * (value.array() - upper.array());
  to_lower.array() = pushed.array() + c.array() * (value.array() - lower.array());
  for (int e = 0; e < Column::RowsAtCompileTime; ++e)
    side[e] = to_upper(e) > 0.0 ? 1 : to_lower(e) < 0.0 ? -1 : 0;
}

void first_set(const VeskSettings& settings, const VeskWorkspace& w, const Penalty& penalty,
               FirstSet from, signed char* side) {
  std::memset(side, 0, BOUNDS);
  const bool slacks = from == FirstSet::SLACKS;
  if (settings.input_bounds_enabled != 0) {
    for (int k = 0; k < N - 1; ++k) {
      InputColumn rho;
      for (int i = 0; i < NU; ++i) rho(i) = penalty.input(i, k);
      const InputColumn value = (slacks ? w.input_slack_new.col(k) : w.u.col(k)).cast<double>();
      first_column<InputColumn>(value, w.input_dual.col(k).cast<double>(), rho,
                                open_lower(w.input_min.col(k)), open_upper(w.input_max.col(k)),
                                side + k * NU);
    }
  }
  if (settings.state_bounds_enabled == 0) return;
  const bool soft = (w.state_bound_weight.array() > VeskScalar(0)).any();
  for (int k = 1; k < N; ++k) {
    signed char* column = side + INPUT_BOUNDS + (k - 1) * NX;
    StateColumn rho;
    for (int j = 0; j < NX; ++j) rho(j) = penalty.state(j, k);
    const StateColumn value = (slacks ? w.state_slack_new.col(k) : w.x.col(k)).cast<double>();
    const StateColumn lower = open_lower(w.state_min.col(k)),
                      upper = open_upper(w.state_max.col(k));
    first_column<StateColumn>(value, w.state_dual.col(k).cast<double>(), rho, lower, upper, column);
    if (!soft) continue;
    // A soft element whose slack the iteration put outside the box is
    // beyond its bound.
    for (int j = 0; j < NX; ++j) {
      if (!(double(w.state_bound_weight(j)) > 0.0)) continue;
      const double slack = double(w.state_slack_new(j, k));
      if (slack > upper(j)) column[j] = 2;
      if (slack < lower(j)) column[j] = -2;
    }
  }
}

// Every entry of a equal to b's, as a difference that is zero throughout:
// one vectorised pass where a comparison's all() tests an entry at a time.
// The two differ only where both hold the same infinity, which a
// factorisation never does (its setup refuses a model or weight that is
// not finite, and a recursion that leaves double's range).
template <typename A, typename B>
bool same(const A& a, const B& b) {
  return (a - b).cwiseAbs().template maxCoeff<Eigen::PropagateNaN>() == 0.0;
}

// The factorisation belongs to the QP that the records hold now.
// With a condition that the setup can have computed: at least one, finite.
bool factor_matches(const VeskPolishFactor& f, const VeskCache& cache, const VeskWorkspace& w) {
  if (f.ready != 1 || !(f.condition >= 1.0 && f.condition < INFINITY)) return false;
  StateMatrix QT, T;
  polish_terminal(cache, QT, T);
  if (!same(f.Adyn, w.Adyn.cast<double>()) || !same(f.Bdyn, w.Bdyn.cast<double>()) ||
      !same(f.QT, QT) || !same(f.T, T) || f.full_weights != (w.full_weights != 0 ? 1 : 0))
    return false;
  if (f.full_weights != 0) {
    return same(f.state_weight, w.state_weight.cast<double>()) &&
           same(f.input_weight, w.input_weight.cast<double>()) &&
           same(f.cross_weight, w.cross_weight.cast<double>());
  }
  return same(f.Q, w.Q.cast<double>()) && same(f.R, w.R.cast<double>());
}

// No feasible point when an enabled box is crossed, and no answer when one
// of its sides is NaN (a held element is judged against its own side only).
bool boxes_unusable(const VeskSettings& settings, const VeskWorkspace& w) {
  if (settings.input_bounds_enabled != 0 && !(w.input_min.array() <= w.input_max.array()).all())
    return true;
  return settings.state_bounds_enabled != 0 &&
         !(w.state_min.rightCols<N - 1>().array() <= w.state_max.rightCols<N - 1>().array()).all();
}

// The accepted point, as the iteration's fixed point: x and u; slacks the
// solution clipped into the box (which moves only what lies within the
// margin), a factored bound's its bound, an element beyond its soft bound
// itself; duals the multipliers over their
// penalties, zero off the set. x and the slacks then differ by at most the
// margin, which the primal residuals report (in scaled units with the
// per-stage cache); the dual residuals are zero.
void write_point(const VeskSettings& settings, const VeskCache& cache, VeskWorkspace& w,
                 const Penalty& rho, const signed char* side, const Held& h, const Point& z) {
  w.u = z.u.cast<VeskScalar>();
  w.x.rightCols<N - 1>() = z.x.rightCols<N - 1>().cast<VeskScalar>();
  w.input_slack_new = w.u;
  w.state_slack_new = w.x;
  if (settings.input_bounds_enabled != 0) {
    w.input_slack_new = w.input_max.cwiseMin(w.input_min.cwiseMax(w.u));
  }
  if (settings.state_bounds_enabled != 0) {
    w.state_slack_new.rightCols<N - 1>() = w.state_max.rightCols<N - 1>().cwiseMin(
        w.state_min.rightCols<N - 1>().cwiseMax(w.x.rightCols<N - 1>()));
  }
  // Beyond a soft bound the slack is the element itself: the slack step
  // leaves x + w / rho' there, moved back by w / rho'.
  for (int b = INPUT_BOUNDS; b < BOUNDS; ++b)
    if (beyond(side[b])) {
      const Place at = place(b);
      w.state_slack_new(at.e, at.k) = w.x(at.e, at.k);
    }
  for (int a = 0; a < h.count; ++a) {
    const int b = h.bound[a];
    const Place at = place(b);
    const VeskScalar bound = VeskScalar(bound_of(w, b, side[b]));
    if (at.input) {
      w.input_slack_new(at.e, at.k) = bound;
    } else {
      w.state_slack_new(at.e, at.k) = bound;
    }
  }
  w.input_slack = w.input_slack_new;
  w.state_slack = w.state_slack_new;
  w.input_dual = over_inputs(z.input_multiplier, rho).cast<VeskScalar>();
  w.state_dual = over_states(z.state_multiplier, rho).cast<VeskScalar>();
#if VESK_STAGE_CACHE
  // In the termination test's units: over the scale at each knot.
  const StateVector state_unit = cache.state_scale.cwiseInverse();
  const InputVector input_unit = cache.input_scale.cwiseInverse();
  w.state_primal_residual = ((state_unit.asDiagonal() * cache.state_narrowing).array() *
                             (w.x - w.state_slack_new).array())
                                .abs()
                                .maxCoeff();
  w.input_primal_residual = ((input_unit.asDiagonal() * cache.input_narrowing).array() *
                             (w.u - w.input_slack_new).array())
                                .abs()
                                .maxCoeff();
#else
  (void)cache;
  w.state_primal_residual = (w.x - w.state_slack_new).cwiseAbs().maxCoeff();
  w.input_primal_residual = (w.u - w.input_slack_new).cwiseAbs().maxCoeff();
#endif
  w.state_dual_residual = 0;
  w.input_dual_residual = 0;
  w.status = STATUS_CONVERGED;
  w.polished = 1;
}

// One try; true when accepted, with the point written; `trace` says what
// it did.
bool try_polish(VeskSolver* solver, const VeskPolishFactor* factor, FirstSet from,
                PolishTrace& trace) {
  trace = {};
  int& solves = trace.solves;
  if (constant_time_fault(solver) != VESK_OK || factor == nullptr || misaligned(factor))
    return false;
  const VeskSettings& settings = *solver->settings;
  const VeskCache& cache = *solver->cache;
  VeskWorkspace& w = *solver->work;
  const VeskPolishFactor& f = *factor;
  if (!factor_matches(f, cache, w) || boxes_unusable(settings, w)) return false;
  const Penalty rho = penalty_of(cache);

  Problem problem;
  if (f.full_weights != 0) {
    // -(Q xref_k + S uref_k) and -(S' xref_k + R uref_k).
    for (int k = 0; k < N - 1; ++k) {
      const StateColumn xref = w.Xref.col(k).cast<double>();
      const InputColumn uref = w.Uref.col(k).cast<double>();
      problem.q.col(k).noalias() = -f.state_weight.lazyProduct(xref);
      problem.q.col(k).noalias() -= f.cross_weight.lazyProduct(uref);
      problem.r.col(k).noalias() = -f.input_weight.lazyProduct(uref);
      problem.r.col(k).noalias() -= f.cross_weight.transpose().lazyProduct(xref);
    }
  } else {
    for (int k = 0; k < N - 1; ++k)
      problem.q.col(k) = -(f.Q.array() * w.Xref.col(k).cast<double>().array()).matrix();
    for (int k = 0; k < N - 1; ++k)
      problem.r.col(k) = -(f.R.array() * w.Uref.col(k).cast<double>().array()).matrix();
  }
  const StateColumn reference_end = w.Xref.col(N - 1).cast<double>();
  problem.q.col(N - 1).noalias() = -(f.T.transpose().lazyProduct(reference_end));
  problem.x0 = w.x.col(0).cast<double>();
  if (!problem.q.allFinite() || !problem.r.allFinite() || !problem.x0.allFinite()) return false;
  problem.affine = !no_affine_term(w);
  if (problem.affine) {
    problem.c = w.affine_term.cast<double>();
    if (!problem.c.allFinite()) return false;
    affine_costs(f, problem);
  }

  // z0, the solution with nothing held; every EQP starts from it.
  States base_x;
  Inputs base_u;
  sweep(
      f, problem, problem.q, problem.r, [](int, InputColumn&) {}, base_x, base_u);

  signed char side[BOUNDS], next[BOUNDS], best[BOUNDS];
  first_set(settings, w, rho, from, side);
  std::memcpy(best, side, BOUNDS);  // read only once a best set was seen
  Held h;
  h.count = 0;
  std::memset(h.role, OUT, sizeof h.role);
  Point z;

  std::uint64_t seen[POLISH_MAX_SOLVES];
  bool single = false;  // one change at a time, from the best set
  double best_violation = INFINITY, last_violation = INFINITY;
  int not_reduced = 0;
  Change best_changes[CHANGES];
  int best_change_count = 0, best_cursor = 0;
  for (solves = 0; solves < POLISH_MAX_SOLVES;) {
    const bool fits = sync_held(f, side, h);
    ++solves;
    Verdict v = {};
    if (fits) {
      const bool stationary = solve_eqp(f, w, problem, base_x, base_u, side, h, z);
      v = judge(settings, w, rho, side, h, z, stationary, next);
      if (v.kkt) {
        write_point(settings, cache, w, rho, side, h, z);
        trace.accepted = true;
        return true;
      }
    } else {
      v.broken = true;
    }
    seen[solves - 1] = fingerprint(side);  // only a try that goes on needs it
    trace.failed += v.broken ? 1 : 0;
    if (!v.broken && v.violation < best_violation) {
      best_violation = v.violation;
      std::memcpy(best, side, BOUNDS);
      best_change_count = v.change_count;
      std::memcpy(best_changes, v.changes, sizeof(Change) * std::size_t(v.change_count));
      best_cursor = 0;
    }
    if (!single) {
      not_reduced = v.violation < last_violation ? 0 : not_reduced + 1;
      last_violation = v.violation;
      bool cycle = false;
      const std::uint64_t hash = fingerprint(next);
      for (int s = 0; s < solves; ++s) cycle = cycle || seen[s] == hash;
      if (!v.broken && !cycle && not_reduced < 2) {
        std::memcpy(side, next, BOUNDS);
        continue;
      }
      trace.cycles += cycle ? 1 : 0;
      trace.stalls += not_reduced >= 2 ? 1 : 0;
      single = true;
    }
    // One change from the best set, the next one not tried yet whose set
    // is new.
    bool changed = false;
    while (!changed && best_cursor < best_change_count) {
      const Change& c = best_changes[best_cursor++];
      std::memcpy(side, best, BOUNDS);
      side[c.bound] = c.to;
      const std::uint64_t hash = fingerprint(side);
      changed = true;
      for (int s = 0; s < solves; ++s) changed = changed && seen[s] != hash;
    }
    if (!changed) return false;
    ++trace.single_changes;
  }
  return false;
}

// Which bounds the new slacks sit on, in the order of the bounds: -1 lower,
// +1 upper, 0 free, -2 and +2 beyond a soft bound.
void slack_set(const VeskSettings& settings, const VeskWorkspace& w, signed char* side) {
  // Outside the box only beyond a soft bound.
  auto on = [](VeskScalar slack, VeskScalar lower, VeskScalar upper) -> signed char {
    return slack == upper ? 1 : slack == lower ? -1 : slack > upper ? 2 : slack < lower ? -2 : 0;
  };
  const bool inputs = settings.input_bounds_enabled != 0;
  const bool states = settings.state_bounds_enabled != 0;
  for (int k = 0; k < N - 1; ++k)
    for (int i = 0; i < NU; ++i)
      *side++ = inputs ? on(w.input_slack_new(i, k), w.input_min(i, k), w.input_max(i, k)) : 0;
  for (int k = 1; k < N; ++k)
    for (int j = 0; j < NX; ++j)
      *side++ = states ? on(w.state_slack_new(j, k), w.state_min(j, k), w.state_max(j, k)) : 0;
}

// The back-off of the hot try: after r refused hot tries in a row the
// next 2^r - 1 polished solves (at most HOT_WAIT_MAX) start without one, so
// that a loop whose warm start keeps missing pays for a refused try only
// now and then. Values no back-off can have written (a workspace never
// loaded) count as none.
constexpr std::int32_t HOT_STREAK_MAX = 4;
constexpr std::int32_t HOT_WAIT_MAX = (1 << HOT_STREAK_MAX) - 1;

bool hot_try_due(VeskWorkspace& work) {
  if (!(work.polish_hot_streak >= 0 && work.polish_hot_streak <= HOT_STREAK_MAX &&
        work.polish_hot_wait >= 0 && work.polish_hot_wait <= HOT_WAIT_MAX)) {
    work.polish_hot_streak = work.polish_hot_wait = 0;
  }
  if (work.polish_hot_wait == 0) return true;
  --work.polish_hot_wait;
  return false;
}

void hot_try_done(VeskWorkspace& work, bool accepted) {
  if (accepted) {
    work.polish_hot_streak = work.polish_hot_wait = 0;
    return;
  }
  if (work.polish_hot_streak < HOT_STREAK_MAX) ++work.polish_hot_streak;
  work.polish_hot_wait = (1 << work.polish_hot_streak) - 1;
}

}  // namespace

extern "C" {

int vesk_polish(VeskSolver* solver, const VeskPolishFactor* factor) {
  PolishTrace trace;
  return try_polish(solver, factor, FirstSet::ITERATE, trace) ? 0 : 1;
}

int vesk_solve_mpc_polished(VeskSolver* solver, const VeskPolishFactor* factor) {
  return solve_mpc_polished(solver, factor, true);
}

}  // extern "C"

int solve_mpc_polished(VeskSolver* solver, const VeskPolishFactor* factor, bool hot) {
  const int refused = start_solve(solver);
  if (refused != 0) return refused;
  const VeskSettings& settings = *solver->settings;
  VeskWorkspace& work = *solver->work;
  // A budget of 0 or less runs nothing, this try included.
  if (hot && settings.max_iterations > 0 && hot_try_due(work)) {
    PolishTrace trace;
    const bool accepted = try_polish(solver, factor, FirstSet::SLACKS, trace);
    work.polish_tries = work.polish_hot_tries = 1;
    work.polish_solves = work.polish_hot_solves = trace.solves;
    work.polish_refusals = work.polish_hot_refusals = accepted ? 0 : 1;
    hot_try_done(work, accepted);
    if (accepted) return VESK_SOLVED;
  }
  // The bounds the new slacks sit on, and for how many iterations they have
  // not changed; a set is tried once.
  signed char last[BOUNDS], now[BOUNDS];
  bool have_last = false;
  bool tried = false;
  int unchanged = 0;
  InfeasibilityWatch watch;
  start_watch(*solver, watch);
#if VESK_STAGE_CACHE
  std::int32_t rho_moves = 0;
#endif
  for (std::int32_t iteration = next_iteration(0, settings.max_iterations); iteration != 0;
       iteration = next_iteration(iteration, settings.max_iterations)) {
    work.iteration = iteration;
    update_linear_cost(solver);
    update_primal(solver);
    update_slack(solver);
    update_dual(solver);
    slack_set(settings, work, now);
    if (have_last && std::memcmp(now, last, BOUNDS) == 0) {
      ++unchanged;
    } else {
      std::memcpy(last, now, BOUNDS);
      have_last = true;
      tried = false;
      unchanged = 0;
    }
    // A set is tried once: when it has held still, or when the residual
    // test passes first, so that a converged answer is exact if it can be.
    auto try_once = [&] {
      tried = true;
      PolishTrace trace;
      const bool accepted = try_polish(solver, factor, FirstSet::ITERATE, trace);
      ++work.polish_tries;
      work.polish_solves += trace.solves;
      if (!accepted) ++work.polish_refusals;
      return accepted;
    };
    if (!tried && unchanged >= POLISH_AFTER_STABLE && try_once()) return VESK_SOLVED;
    if (termination_test_due(settings, iteration) && residuals_pass(solver)) {
      if (!tried && try_once()) return VESK_SOLVED;
      work.status = STATUS_CONVERGED;
      return VESK_SOLVED;
    }
    if (watch_proves_infeasible(*solver, watch, iteration)) return end_infeasible(solver);
#if VESK_STAGE_CACHE
    adapt_rho(solver, iteration, &rho_moves);
#endif
    roll_slacks_forward(work);
  }
  return end_spent(solver, watch);
}

int polish_with_trace(VeskSolver* solver, const VeskPolishFactor* factor, PolishTrace* trace) {
  return try_polish(solver, factor, FirstSet::ITERATE, *trace) ? 0 : 1;
}
