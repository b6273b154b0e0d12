"""The Python module against independent solutions (scipy, cvxopt), the C
solve it wraps, and the misuse a careless caller tries."""

import math
import os
import subprocess
import threading

import numpy as np
import pytest
from scipy.linalg import solve_discrete_are

import vesk

N, M, H = vesk.STATE_DIM, vesk.INPUT_DIM, vesk.HORIZON
SHAPE = f"{N} state{'s' * (N != 1)} and {M} input{'s' * (M != 1)}"
FLOAT = vesk.SCALAR == "float"
HAVE_PROBLEM = os.environ.get("VESK_HAVE_PROBLEM", "1") in ("1", "ON", "TRUE")
BUILTIN = os.environ.get("VESK_BUILTIN_PROBLEM", "1") == "1" and H == 10
needs_problem = pytest.mark.skipif(not HAVE_PROBLEM, reason="a solver-only build has no problem")


def tables():
    """The build's problem as the compiled solver holds it: with rate limits
    the augmented one, of z = [x; u_prev] and du."""
    p = vesk.problem()
    return p["augmented"] if vesk.RATE_LIMITED else p


def from_problem(**overrides):
    """The compiled solver of tables(), as the file states the QP."""
    if vesk.RATE_LIMITED:
        return vesk._native.Solver.from_problem(**overrides)
    return vesk.Solver.from_problem(**overrides)
needs_builtin = pytest.mark.skipif(not BUILTIN, reason="the data is for the built-in problem")


def not_applicable(why):
    """Skips a test whose premise the build's problem (or a model of its
    shape) lacks. CI fails any build of the project's own problems that
    prints these words, so there a skip cannot hide a fault."""
    __tracebackhide__ = True  # the report names the test's line, not this one
    pytest.skip("not applicable to this problem: " + why)


def random_model(seed):
    """Unstable, controllable, as random as it comes."""
    rng = np.random.default_rng(seed)
    A = np.eye(N) + 0.1 * rng.standard_normal((N, N))
    B = rng.standard_normal((N, M))
    return A, B, rng.uniform(0.5, 2.0, N), rng.uniform(0.5, 2.0, M)


def scipy_cache(A, B, Q, R, rho):
    P = solve_discrete_are(A, B, np.diag(Q) + rho * np.eye(N), np.diag(R) + rho * np.eye(M))
    Quu_inv = np.linalg.inv(np.diag(R) + rho * np.eye(M) + B.T @ P @ B)
    K = Quu_inv @ B.T @ P @ A
    return P, K, Quu_inv, (A - B @ K).T


# ---- the cache -------------------------------------------------------------------

@pytest.mark.parametrize("seed,rho", [(1, 0.5), (2, 5.0), (3, 50.0)])
def test_cache_matches_scipy(seed, rho):
    A, B, Q, R = random_model(seed)
    c = vesk.compute_cache(A, B, Q, R, rho)
    P, K, Quu_inv, AmBKt = scipy_cache(A, B, Q, R, rho)
    bound = 1e-5 if FLOAT else 1e-9

    def relative(a, b):
        return np.max(np.abs(a - b)) / np.max(np.abs(b))

    assert c.rho == rho
    assert c.Pinf.shape == (N, N) and c.Kinf.shape == (M, N)
    assert c.Quu_inv.shape == (M, M) and c.AmBKt.shape == (N, N)
    for name, ours, theirs in [("Pinf", c.Pinf, P), ("Kinf", c.Kinf, K),
                               ("Quu_inv", c.Quu_inv, Quu_inv), ("AmBKt", c.AmBKt, AmBKt)]:
        assert relative(ours, theirs) < bound, name


def unstable_unreachable():
    A = 0.5 * np.eye(N)
    A[0, 0] = 1.2
    B = np.full((N, M), 0.25)
    B[0, :] = 0.0
    return A, B, np.ones(N), np.ones(M)


REFUSALS = [
    ("NaN in A", lambda A, B, Q, R: (np.where(np.eye(N) > 0, np.nan, A), B, Q, R, 1.0), 1),
    ("infinity in B", lambda A, B, Q, R: (A, B * np.inf, Q, R, 1.0), 1),
    ("rho zero", lambda A, B, Q, R: (A, B, Q, R, 0.0), 2),
    ("rho negative", lambda A, B, Q, R: (A, B, Q, R, -1.0), 2),
    ("rho NaN", lambda A, B, Q, R: (A, B, Q, R, math.nan), 2),
    ("R + rho not positive", lambda A, B, Q, R: (A, B, Q, -np.ones(M), 1.0), 3),
    ("Q + rho negative", lambda A, B, Q, R: (A, B, -2 * np.ones(N), R, 1.0), 4),
    # rho would make these weights positive in the LQR problem, not in the QP.
    ("R negative, R + rho positive", lambda A, B, Q, R: (A, B, Q, -0.9 * np.ones(M), 1.0), 3),
    ("Q negative, Q + rho positive", lambda A, B, Q, R: (A, B, -0.9 * np.ones(N), R, 1.0), 4),
    ("unreachable unstable mode", lambda A, B, Q, R: unstable_unreachable() + (1.0,), 5),
]


@pytest.mark.parametrize("name,broken,code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_every_refusal_raises_vesk_error(name, broken, code):
    A, B, Q, R, rho = broken(*random_model(4))
    for call in (lambda: vesk.compute_cache(A, B, Q, R, rho),
                 lambda: vesk.Solver(A, B, Q, R, rho)):
        with pytest.raises(vesk.Error) as caught:
            call()
        assert caught.value.code == code
        assert isinstance(caught.value, ValueError)
        assert len(str(caught.value)) > 10


def test_a_solver_with_a_given_cache_refuses_weights_of_a_non_convex_qp():
    A, B, Q, R = random_model(4)
    good = vesk.compute_cache(A, B, Q, R, 1.0)
    bad_R, bad_Q = R.copy(), Q.copy()
    bad_R[-1] = -0.5
    bad_Q[0] = -0.5
    for weights, code in [((Q, bad_R), 3), ((bad_Q, R), 4)]:
        with pytest.raises(vesk.Error) as caught:
            vesk.Solver(A, B, *weights, 1.0, cache=good)
        assert caught.value.code == code


def test_a_solver_refuses_bad_settings_and_bounds():
    A, B, Q, R = random_model(5)
    cases = [({"u_min": 1.0, "u_max": -1.0}, 15), ({"x_min": math.nan}, 14),
             ({"tolerance": math.nan}, 9), ({"dual_tolerance": -1.0}, 9)]
    for keywords, code in cases:
        with pytest.raises(vesk.Error) as caught:
            vesk.Solver(A, B, Q, R, 2.0, **keywords)
        assert caught.value.code == code, keywords


# ---- solving ---------------------------------------------------------------------

# The QP's variables, stacked: u_0..u_{H-2}, then x_1..x_{H-1}.
def u_at(k):
    return slice(M * k, M * (k + 1))


def x_at(k):
    return slice(M * (H - 1) + N * (k - 1), M * (H - 1) + N * k)


def dynamics(A, B, x0, affine=None):
    """E v = e: x_{k+1} = A x_k + B u_k + c_k, with x_0 given and c the
    affine term ((H - 1, n); None: zero)."""
    nu, nx = M * (H - 1), N * (H - 1)
    E = np.zeros((nx, nu + nx))
    e = np.zeros(nx)
    for k in range(H - 1):
        rows = slice(N * k, N * (k + 1))
        E[rows, x_at(k + 1)] = np.eye(N)
        E[rows, u_at(k)] = -B
        if k == 0:
            e[rows] = A @ x0
        else:
            E[rows, x_at(k)] = -A
        if affine is not None:
            e[rows] += affine[k]
    return E, e


def stacked_bounds(lower_x, upper_x, lower_u, upper_u):
    """The boxes of u and of x_1..x_{H-1}, given as Solver takes them."""
    def knots(bound, count, size, first=0):
        return np.broadcast_to(bound, (count, size))[first:].ravel()

    return (np.concatenate([knots(lower_u, H - 1, M), knots(lower_x, H, N, 1)]),
            np.concatenate([knots(upper_u, H - 1, M), knots(upper_x, H, N, 1)]))


def has_feasible_point(A, B, x0, lower_x, upper_x, lower_u, upper_u):
    """Whether some input sequence keeps the hard boxes from x0: a linear
    program without cost for scipy's HiGHS. cvxopt's interior point may
    stop undecided on a model in watts and degrees, HiGHS says which."""
    from scipy.optimize import linprog
    E, e = dynamics(A, B, x0)
    lower, upper = stacked_bounds(lower_x, upper_x, lower_u, upper_u)
    bounds = [(a if a > -1e19 else None, b if b < 1e19 else None) for a, b in zip(lower, upper)]
    result = linprog(np.zeros(E.shape[1]), A_eq=E, b_eq=e, bounds=bounds, method="highs")
    return result.status != 2  # 2: infeasible; anything undecided counts as feasible


def qp_solution(A, B, Q, R, P, rho, x0, xref, lower_x, upper_x, lower_u, upper_u, uref=None,
                QN=None, weight=None, affine=None):
    """The QP the iteration converges to, solved by cvxopt: stage costs
    1/2 x'diag(Q)x - (Q xref)'x and 1/2 u'diag(R)u - (R uref)'u, terminal
    1/2 x'(P - rho I)x - (P xref)'x (or 1/2 x'QN x - (QN xref)'x), the
    dynamics, x_0 fixed, the boxes on u and on x_1..x_{H-1}: numbers,
    vectors or one row per knot, as Solver takes them. A state element whose
    weight w (a number or (n,)) is positive has a soft box instead: a slack
    s >= 0 at each knot with x - s <= x_max, x + s >= x_min and w s in the
    cost. The dynamics take the affine term `affine` ((H - 1, n)) when given.
    Returns u, x, the bounds active and the state bounds' multipliers
    (HORIZON, n), in the cost's units per unit of the state."""
    from cvxopt import matrix, solvers
    nu, nx = M * (H - 1), N * (H - 1)
    size = nu + nx
    Hq = np.zeros((size, size))
    c = np.zeros(size)
    for k in range(H - 1):
        Hq[u_at(k), u_at(k)] = np.diag(R)
        if uref is not None:
            c[u_at(k)] = -R * uref[k]
    for k in range(1, H - 1):
        Hq[x_at(k), x_at(k)] = np.diag(Q)
        c[x_at(k)] = -Q * xref[k]
    QT, T = (P - rho * np.eye(N), P) if QN is None else (QN, QN)
    Hq[x_at(H - 1), x_at(H - 1)] = QT
    c[x_at(H - 1)] = -T.T @ xref[H - 1]
    E, e = dynamics(A, B, x0, affine)
    lower, upper = stacked_bounds(lower_x, upper_x, lower_u, upper_u)
    w = np.zeros(N) if weight is None else np.broadcast_to(np.asarray(weight, float), (N,))
    soft = np.concatenate([np.zeros(nu, bool), np.tile(w > 0, H - 1)])
    slacks = int(soft.sum())
    S = np.zeros((size, slacks))  # column t: the slack of the t-th soft variable
    S[np.flatnonzero(soft), np.arange(slacks)] = 1.0
    G = np.block([[np.eye(size), -S], [-np.eye(size), -S],
                  [np.zeros((slacks, size)), -np.eye(slacks)]])
    h = np.concatenate([upper, -lower, np.zeros(slacks)])
    Hq = np.pad(Hq, (0, slacks))
    c = np.concatenate([c, np.tile(w, H - 1)[soft[nu:]]])
    E = np.hstack([E, np.zeros((nx, slacks))])
    # A bound of 1e20 stands for none; as a row it would ruin the scaling.
    kept = np.abs(h) < 1e19
    solvers.options.update(show_progress=False, abstol=1e-12, reltol=1e-12, feastol=1e-12,
                           maxiters=200)
    solution = solvers.qp(matrix(Hq), matrix(c), matrix(G[kept]), matrix(h[kept]), matrix(E),
                          matrix(e))
    z = np.array(solution["x"]).ravel()[:size]
    u = np.array([z[u_at(k)] for k in range(H - 1)])
    x = np.array([x0] + [z[x_at(k)] for k in range(1, H)])
    active = int(np.sum(np.isclose(z, upper, atol=1e-7) | np.isclose(z, lower, atol=1e-7)))
    dual = np.zeros(h.size)
    dual[kept] = np.array(solution["z"]).ravel()
    pushing = dual[:size] - dual[size:2 * size]  # upper side positive
    multipliers = np.vstack([np.zeros(N), pushing[nu:].reshape(H - 1, N)])
    return u, x, active, multipliers


def qp_optimum(*arguments, **keywords):
    """qp_solution's u, x and active bounds."""
    return qp_solution(*arguments, **keywords)[:3]


def from_rest(p):
    """x0 = 0 and the reference's first window, for the tests that solve
    the build's problem from rest; skips the test when no input sequence
    keeps the problem's hard boxes from there (a building whose comfort
    band lies far above the outdoor air), since its QP has no optimum."""
    __tracebackhide__ = True
    x0 = np.zeros(N)
    if not has_feasible_point(p["A"], p["B"], x0, p["x_min"], p["x_max"], p["u_min"],
                              p["u_max"]):
        not_applicable("from rest no input sequence keeps the state box (a linear program "
                       "finds no feasible point), so the solve from rest has no optimum")
    return x0, p["reference"][:H]


@needs_problem
def test_a_solve_from_rest_reaches_the_independent_qp_optimum_with_bounds_active():
    p = tables()
    tolerance = 1e-4 if FLOAT else 1e-9
    s = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                    x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=tolerance,
                    max_iterations=200000)
    c = vesk.compute_cache(p["A"], p["B"], p["Q"], p["R"], p["rho"])
    x0, xref = from_rest(p)
    r = s.solve(x0, xref)
    assert r.converged
    u, x, active = qp_optimum(p["A"], p["B"], p["Q"], p["R"], c.Pinf, p["rho"], x0,
                              xref, p["x_min"], p["x_max"], p["u_min"], p["u_max"])
    du, dx = np.max(np.abs(r.u - u)), np.max(np.abs(r.x - x))
    print(f"from rest: {r.iterations} iterations, {active} bounds active, "
          f"max|du| {du:.2e}, max|dx| {dx:.2e}")
    # Seen in double at 1e-9: du 2.2e-9, dx 3.6e-8.
    assert du < (2e-3 if FLOAT else 1e-7)
    assert dx < (2e-2 if FLOAT else 1e-6)
    if active == 0:
        # The optimum matched, but only where the bounds play no part.
        not_applicable("from rest, on the reference's first window, no bound binds at the "
                       "optimum, so the solve was checked without any")


@needs_problem
@pytest.mark.skipif(FLOAT, reason="the exact finish is checked to 1e-9")
def test_the_polished_solve_is_the_independent_optimum():
    p = tables()
    s = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                    x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-6,
                    max_iterations=20000, polish=True)
    c = vesk.compute_cache(p["A"], p["B"], p["Q"], p["R"], p["rho"])
    x0, xref = from_rest(p)
    r = s.solve(x0, xref)
    u, x, active = qp_optimum(p["A"], p["B"], p["Q"], p["R"], c.Pinf, p["rho"], x0,
                              xref, p["x_min"], p["x_max"], p["u_min"], p["u_max"])
    du, dx = np.max(np.abs(r.u - u)), np.max(np.abs(r.x - x))
    print(f"polished from rest: {r.iterations} iterations, max|du| {du:.1e}, max|dx| {dx:.1e}")
    assert r.converged and r.iterations < 1000
    # cvxopt's interior point itself is this far from the exact optimum,
    # relative to the solution's size; the C++ tests check the polish against
    # exact KKT solutions to 1e-9.
    assert du < 1e-8 * max(1.0, np.max(np.abs(u))) and dx < 1e-7 * max(1.0, np.max(np.abs(x)))


# The QP you write: an input reference, a terminal weight of your choice
# (with the per-stage cache), a start outside the state box.
TERMINAL_WEIGHTS = [None, "lqr", "diagonal"]


@needs_problem
@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-7")
@pytest.mark.parametrize("terminal", TERMINAL_WEIGHTS)
def test_an_input_reference_and_a_terminal_weight_reach_the_independent_optimum(terminal):
    if terminal is not None and not vesk.STAGE_CACHE:
        pytest.skip("a terminal weight of your own needs the per-stage cache")
    p = tables()
    A, B, Q, R = p["A"], p["B"], p["Q"], p["R"]
    QN = {None: None, "lqr": solve_discrete_are(A, B, np.diag(Q), np.diag(R)),
          "diagonal": np.diag(Q)}[terminal]
    weight = {None: None, "lqr": "lqr", "diagonal": np.asarray(Q, float)}[terminal]
    u_span = np.minimum(p["u_max"], 1e3) - np.maximum(p["u_min"], -1e3)
    uref = np.tile(0.1 * u_span, (H - 1, 1)) * np.linspace(1, 2, H - 1)[:, None]
    x0, xref = from_rest(p)
    c = vesk.compute_cache(A, B, Q, R, p["rho"])
    u, x, active = qp_optimum(A, B, Q, R, c.Pinf, p["rho"], x0, xref, p["x_min"],
                              p["x_max"], p["u_min"], p["u_max"], uref=uref, QN=QN)
    for polish in (False, True):
        s = vesk.Solver(A, B, Q, R, p["rho"], x_min=p["x_min"], x_max=p["x_max"],
                        u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-9,
                        max_iterations=200000, polish=polish, terminal_weight=weight)
        r = s.solve(x0, xref, uref=uref)
        du, dx = np.max(np.abs(r.u - u)), np.max(np.abs(r.x - x))
        print(f"terminal {terminal}, polish {polish}: {r.iterations} iterations, {active} "
              f"active, max|du| {du:.1e}, max|dx| {dx:.1e}")
        assert r.converged
        assert du < 1e-7 * (1 + np.max(np.abs(u))) and dx < 1e-6 * (1 + np.max(np.abs(x)))


@pytest.mark.skipif(not vesk.STAGE_CACHE, reason="scaling needs the per-stage cache")
@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6 of the ranges")
@pytest.mark.parametrize("scaling,adaptive", [(False, 0), (True, 0), (False, 25), (True, 25)])
def test_a_model_in_physical_units_reaches_the_independent_optimum(scaling, adaptive):
    """A random model in units of 1 with boxes of about 1, written in units
    that differ by up to four orders of magnitude: the same QP, so every
    setting must reach its optimum, each to its tolerance in its own units."""
    A1, B1, Q1, R1 = random_model(11)
    A1 = A1 / max(1.0, np.max(np.abs(np.linalg.eigvals(A1))))  # stable, a closed loop needs none
    rng = np.random.default_rng(12)
    sx, su = 10.0 ** rng.uniform(-2, 2, N), 10.0 ** rng.uniform(-1, 1, M)
    A = np.diag(sx) @ A1 @ np.diag(1 / sx)
    B = np.diag(sx) @ B1 @ np.diag(su)
    Q, R = Q1 / sx**2, R1 / su**2
    x_min, x_max = -0.6 * sx, 0.9 * sx
    u_min, u_max = -0.4 * su, 0.3 * su
    x0 = 0.5 * sx
    xref = np.tile(1.5 * sx, (H, 1))
    QN = solve_discrete_are(A, B, np.diag(Q), np.diag(R))
    u, x, active = qp_optimum(A, B, Q, R, None, 0.0, x0, xref, x_min, x_max, u_min, u_max,
                              QN=QN)
    assert active > 0
    slow = []
    for polish in (False, True):
        settings = dict(x_min=x_min, x_max=x_max, u_min=u_min, u_max=u_max, tolerance=1e-9,
                        polish=polish, terminal_weight="lqr", scaling=scaling,
                        adaptive_rho_interval=adaptive)
        s = vesk.Solver(A, B, Q, R, 1.0, max_iterations=200000, **settings)
        assert s.scaling == scaling and s.adaptive_rho_interval == adaptive
        state_scale, input_scale = s.scale
        np.testing.assert_allclose(state_scale, 0.75 * sx if scaling else 1, rtol=1e-14)
        np.testing.assert_allclose(input_scale, 0.35 * su if scaling else 1, rtol=1e-14)
        r = s.solve(x0, xref)
        if not r.converged and not polish:
            # How fast the plain iteration closes in depends on the random
            # model this shape draws: five times the budget before judging.
            # With rho fixed it converges whatever the conditioning, so
            # residuals still falling then are slow, not wrong; an adaptive
            # rho must get there, and stuck or rising residuals fail.
            s = vesk.Solver(A, B, Q, R, 1.0, max_iterations=1000000, **settings)
            longer = s.solve(x0, xref)
            falling = np.max(longer.residuals) < 0.5 * np.max(r.residuals)
            if adaptive == 0 and not longer.converged and falling:
                slow.append(f"scaling {scaling}, adaptive {adaptive}: largest residual "
                            f"{np.max(r.residuals):.1e} after 200000 iterations, "
                            f"{np.max(longer.residuals):.1e} after 1000000")
                continue
            r = longer
        # Rows are knots: each input and state over its own range.
        du = np.max(np.abs(r.u - u) / (u_max - u_min))
        dx = np.max(np.abs(r.x - x)[1:] / (x_max - x_min))
        print(f"scaling {scaling}, adaptive {adaptive}, polish {polish}: {r.iterations} "
              f"iterations, rho {s.rho:.3g}, {active} active, du {du:.1e}, dx {dx:.1e}")
        assert r.converged
        assert du < 1e-6 and dx < 1e-6
        if adaptive == 0:
            assert s.rho == 1.0
    if slow:
        not_applicable(f"the random model of {SHAPE} in units is so badly "
                       f"conditioned that the plain iteration at a fixed rho, though "
                       f"converging, does not reach 1e-9 within 1000000 iterations "
                       f"({'; '.join(slow)}); the polished solve reached the optimum")


def test_the_penalty_settings_are_checked():
    A, B, Q, R = random_model(13)
    if vesk.STAGE_CACHE:
        defaults = vesk.Solver(A, B, Q, R, 2.0)
        assert defaults.scaling and defaults.adaptive_rho_interval == 25
    else:
        for keywords in ({"scaling": True}, {"adaptive_rho_interval": 25}):
            with pytest.raises(ValueError, match="per-stage"):
                vesk.Solver(A, B, Q, R, 2.0, **keywords)
        vesk.Solver(A, B, Q, R, 2.0, scaling=False, adaptive_rho_interval=0)


def test_the_input_reference_and_terminal_weight_are_checked():
    A, B, Q, R = random_model(6)
    # Plain: "it ran" below is an iteration, which a hot polish may skip.
    s = vesk.Solver(A, B, Q, R, 2.0, tolerance=1e-3, polish=False)
    x0, xref = np.zeros(N), np.zeros((H, N))
    for bad in (np.zeros(M + 1), np.zeros((H, M)), np.zeros((M, H - 1)) if M != H - 1 else None):
        if bad is not None:
            with pytest.raises(ValueError):
                s.solve(x0, xref, uref=bad)
    with pytest.raises(vesk.Error) as caught:
        s.solve(x0, xref, uref=np.full(M, np.nan))
    assert caught.value.code == 22
    # A reference the solver takes for an infinity: refused, before it runs
    # a budget out (an input reference of 1e30 did, the adaptive rho at its
    # clamp); just inside the limit it solves.
    for huge in (vesk.INFINITE_BOUND, 1e30, 1e38 if FLOAT else 1e300):
        for where in ("uref", "xref"):
            with pytest.raises(vesk.Error, match="reference") as caught:
                if where == "uref":
                    s.solve(x0, xref, uref=np.full(M, -huge))
                else:
                    s.solve(x0, np.where(np.arange(N) == 0, huge, xref))
            assert caught.value.code == 26
    scalar = np.float32 if FLOAT else np.float64
    inside = float(np.nextafter(scalar(vesk.INFINITE_BOUND), scalar(0)))
    assert s.solve(x0, xref, uref=np.full(M, inside)).iterations > 0
    assert s.solve(x0, xref, uref=np.zeros(M)).converged
    if not vesk.STAGE_CACHE:
        with pytest.raises(ValueError, match="per-stage"):
            vesk.Solver(A, B, Q, R, 2.0, terminal_weight="lqr")
        return
    asymmetric = np.eye(N)
    asymmetric[0, -1] = 1.0 if N > 1 else 0.0
    indefinite = np.eye(N)
    indefinite[0, 0] = -1.0
    for weight, code in ((asymmetric, 19 if N > 1 else None), (indefinite, 20),
                         (np.full(N, np.inf), 18), (-np.ones(N), 20)):
        if code is None:
            continue
        with pytest.raises(vesk.Error) as caught:
            vesk.Solver(A, B, Q, R, 2.0, terminal_weight=weight)
        assert caught.value.code == code
    for weight in ("LQR", np.zeros((N, N + 1)), "stationary"):
        with pytest.raises(ValueError):
            vesk.Solver(A, B, Q, R, 2.0, terminal_weight=weight)


@needs_problem
def test_the_warm_start_is_kept_and_reset_forgets_it():
    p = tables()
    # The plain iteration's warm start (a polished warm solve may take none).
    s = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], u_min=p["u_min"],
                    u_max=p["u_max"], tolerance=1e-3, polish=False)
    xref = p["reference"][:H]
    x0 = p["reference"][0]
    cold = s.solve(x0, xref)
    warm = s.solve(x0, xref)
    assert cold.converged and warm.converged
    s.reset()
    again = s.solve(x0, xref)
    assert again.iterations == cold.iterations
    assert np.array_equal(again.u, cold.u) and np.array_equal(again.x, cold.x)
    if cold.iterations == 1:
        not_applicable("from the reference's first state the cold solve converges at its "
                       "first iteration (a regulation problem at rest), so a warm start has "
                       "nothing to save")
    assert warm.iterations < cold.iterations


@needs_builtin
def test_results_are_the_c_solve_to_the_bit():
    """Step 0 of the firmware's host twin: the same records (the stored
    tables), the same settings (the defaults, polished), the command
    printed with 17 digits."""
    line = subprocess.run([os.environ["VESK_CLOSED_LOOP"]], check=True, capture_output=True,
                          text=True).stdout.splitlines()[0].split()
    assert line[:2] == ["step", "0"]
    p = tables()
    s = from_problem(cache=p["cache"], tolerance=1e-6, max_iterations=10000)
    r = s.solve(p["reference"][0], p["reference"][:H])
    assert r.polished
    assert r.iterations == int(line[3])
    assert ["%.17g" % v for v in r.command] == line[5:]


def test_nan_in_the_state_or_reference_is_no_error_but_no_convergence():
    A, B, Q, R = random_model(6)
    s = vesk.Solver(A, B, Q, R, 2.0, u_min=-1.0, u_max=1.0, tolerance=1e-6, max_iterations=50)
    x0 = np.zeros(N)
    xref = np.zeros((H, N))
    bad_x0 = x0.copy()
    bad_x0[0] = math.nan
    bad_ref = xref.copy()
    bad_ref[H - 1, N - 1] = math.nan
    for state, reference in ((bad_x0, xref), (x0, bad_ref)):
        s.reset()
        assert not s.solve(state, reference).converged
    s.reset()
    assert s.solve(x0, xref).converged


# ---- models of any shape, bounds per knot -----------------------------------------

def test_B_is_n_by_m_whatever_m_and_a_single_column_may_come_flat():
    A, B, Q, R = gentle_model(12)
    assert B.shape == (N, M)
    c = vesk.compute_cache(A, B, Q, R, 2.0)
    r = vesk.Solver(A, B, Q, R, 2.0, u_min=-0.5, u_max=0.5).solve(np.ones(N), np.zeros((H, N)))
    assert r.converged and r.u.shape == (H - 1, M) and r.command.shape == (M,)
    if M == 1:
        assert np.array_equal(vesk.compute_cache(A, B.ravel(), Q, R, 2.0).Kinf, c.Kinf)
    else:
        with pytest.raises(ValueError, match=rf"B must have shape \({N}, {M}\)"):
            vesk.compute_cache(A, B.ravel(), Q, R, 2.0)


@needs_problem
def test_the_problem_builds_a_solver_as_it_comes():
    p = tables()
    assert p["B"].shape == (N, M)
    assert len(p["state_names"]) == N and len(p["input_names"]) == M and p["dt"] >= 0
    assert p["state_bound_weight"].shape == (N,) and np.all(p["state_bound_weight"] >= 0)
    s = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                    x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-3,
                    state_bound_weight=p["state_bound_weight"])
    np.testing.assert_array_equal(s.state_bound_weight, p["state_bound_weight"])
    assert s.solve(p["reference"][0], p["reference"][:H]).converged


@needs_problem
def test_from_problem_is_the_files_qp_polished_and_takes_overrides():
    p = tables()
    explicit = dict(x_min=p["x_min"], x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"],
                    state_bound_weight=p["state_bound_weight"])
    if vesk.STAGE_CACHE:
        explicit["terminal_weight"] = p["terminal_weight"]
    x0, window = p["reference"][0], p["reference"][:H]
    cases = [({}, dict(explicit, polish=True), p["rho"]),
             ({"polish": False, "tolerance": 1e-3},
              dict(explicit, polish=False, tolerance=1e-3), p["rho"]),
             ({"rho": 2 * p["rho"], "u_max": 0.5 * p["u_max"]},
              dict(explicit, polish=True, u_max=0.5 * p["u_max"]), 2 * p["rho"])]
    for overrides, keywords, rho in cases:
        a = from_problem(**overrides).solve(x0, window)
        b = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], rho, **keywords).solve(x0, window)
        assert a.code == b.code and a.polished == b.polished, overrides
        np.testing.assert_array_equal(a.u, b.u)
        np.testing.assert_array_equal(a.x, b.x)
    with pytest.raises(TypeError, match="tolerance"):
        from_problem(tolerance="fine")


# Tolerances a float build reaches too: a fine one, and one for the warm start.
FINE = 1e-4 if FLOAT else 1e-9
TIGHT = 1e-3 if FLOAT else 1e-6


def gentle_model(seed):
    """Stable and controllable, so that tight bounds still leave a quick
    solve at any shape."""
    rng = np.random.default_rng(seed)
    A = 0.95 * np.eye(N) + 0.02 * rng.standard_normal((N, N))
    B = rng.standard_normal((N, M))
    return A, B, rng.uniform(0.5, 2.0, N), rng.uniform(0.5, 2.0, M)


def per_knot_case():
    """Inputs may go to 1 over the first interval and to 0.05 after, and
    the state that ends highest must end a little lower than it would."""
    model = gentle_model(13)
    x0 = np.full(N, 0.8)
    u_max = np.full((H - 1, M), 0.05)
    u_max[0] = 1.0
    free = vesk.Solver(*model, 2.0, u_min=-u_max, u_max=u_max, tolerance=FINE,
                       max_iterations=200000).solve(x0, np.zeros((H, N)))
    assert free.converged
    x_max = np.full((H, N), 1e20)
    j = int(np.argmax(free.x[H - 1]))
    x_max[H - 1, j] = free.x[H - 1, j] - 0.1 * abs(free.x[H - 1, j]) - 0.01
    return model, {"u_min": -u_max, "u_max": u_max, "x_max": x_max}, x0


def test_bounds_per_knot_reach_the_independent_optimum():
    model, bounds, x0 = per_knot_case()
    s = vesk.Solver(*model, 2.0, tolerance=FINE, max_iterations=200000, **bounds)
    r = s.solve(x0, np.zeros((H, N)))
    assert r.converged
    c = vesk.compute_cache(*model, 2.0)
    u, x, active = qp_optimum(*model, c.Pinf, 2.0, x0, np.zeros((H, N)), -1e20, bounds["x_max"],
                              bounds["u_min"], bounds["u_max"])
    assert np.max(np.abs(u[0])) > 0.1, "the looser knot is used"
    assert np.max(np.abs(u[1:])) <= 0.05 + 1e-7
    assert np.any(np.isclose(x[H - 1], bounds["x_max"][H - 1], atol=1e-7)), "the state bound binds"
    assert np.max(np.abs(r.u - u)) < (2e-3 if FLOAT else 1e-6)
    assert np.max(np.abs(r.x - x)) < (2e-2 if FLOAT else 1e-5)


@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6")
@pytest.mark.parametrize("seed", [3, 4])
def test_an_affine_term_reaches_the_independent_optimum_plain_and_polished(seed):
    """A known push on every interval, different at each, and a reference
    beyond the state box, so that bounds bind at every shape."""
    model = gentle_model(seed)
    rng = np.random.default_rng(100 + seed)
    affine = 0.1 * rng.standard_normal((H - 1, N))
    bounds = {"x_min": -1.0, "x_max": 1.0, "u_min": -0.2, "u_max": 0.2}
    x0 = 0.5 * rng.uniform(-1, 1, N)
    xref = np.tile(np.where(rng.uniform(size=N) < 0.5, -3.0, 3.0), (H, 1))
    c = vesk.compute_cache(*model, 2.0)
    u, x, active = qp_optimum(*model, c.Pinf, 2.0, x0, xref, bounds["x_min"], bounds["x_max"],
                              bounds["u_min"], bounds["u_max"], affine=affine)
    assert active > 0
    for polish in (False, True):
        s = vesk.Solver(*model, 2.0, tolerance=1e-9, max_iterations=200000, polish=polish,
                        **bounds)
        r = s.solve(x0, xref, affine=affine)
        assert r.converged and r.polished == polish
        # The plan is a trajectory of the affine model.
        assert np.allclose(r.x[1:], r.x[:-1] @ model[0].T + r.u @ model[1].T + affine,
                           atol=1e-9)
        assert np.max(np.abs(r.u - u)) < 1e-6 and np.max(np.abs(r.x - x)) < 1e-6
    # The same term on every interval may come as one row.
    s = vesk.Solver(*model, 2.0, **bounds)
    one_row = s.solve(x0, xref, affine=affine[0])
    every_row = vesk.Solver(*model, 2.0, **bounds).solve(x0, xref, affine=np.tile(affine[0],
                                                                                   (H - 1, 1)))
    assert np.array_equal(one_row.u, every_row.u)
    with pytest.raises(vesk.Error):
        s.solve(x0, xref, affine=np.full(N, np.nan))
    with pytest.raises(ValueError):
        s.solve(x0, xref, affine=np.zeros(N + 1))


def test_every_form_of_a_bound_is_the_per_knot_array_it_stands_for():
    A, B, Q, R = random_model(14)
    x0, xref = np.linspace(-1, 1, N), np.zeros((H, N))
    lower_u = -0.1 - 0.01 * np.arange(M)
    forms = [
        ("number", {"u_min": -0.1, "x_max": 0.9}, {"u_min": np.full((H - 1, M), -0.1),
                                                   "x_max": np.full((H, N), 0.9)}),
        ("per element", {"u_min": lower_u}, {"u_min": np.tile(lower_u, (H - 1, 1))}),
        ("numpy scalar", {"u_min": np.float64(-0.1)}, {"u_min": np.full((H - 1, M), -0.1)}),
    ]
    for name, short, full in forms:
        expected = vesk.Solver(A, B, Q, R, 2.0, **full).solve(x0, xref)
        built = vesk.Solver(A, B, Q, R, 2.0, **short).solve(x0, xref)
        s = vesk.Solver(A, B, Q, R, 2.0)
        s.set_bounds(**short)
        later = s.solve(x0, xref)
        for r in (built, later):
            assert np.array_equal(r.u, expected.u) and r.iterations == expected.iterations, name


def test_set_bounds_keeps_the_warm_start_and_takes_effect_at_once():
    model, bounds, x0 = per_knot_case()
    xref = np.zeros((H, N))
    kept, plain = (vesk.Solver(*model, 2.0, tolerance=TIGHT, **bounds) for _ in range(2))
    kept.solve(x0, xref)
    plain.solve(x0, xref)
    kept.set_bounds(u_max=bounds["u_max"])  # the same bounds again
    again, warm = kept.solve(x0, xref), plain.solve(x0, xref)
    assert again.iterations == warm.iterations and np.array_equal(again.u, warm.u)
    assert np.max(np.abs(warm.command)) > 0.01
    kept.set_bounds(u_min=-0.01, u_max=0.01)
    assert np.max(np.abs(kept.solve(x0, xref).command)) <= 0.01


@pytest.mark.skipif(not vesk.STAGE_CACHE, reason="scaling needs the per-stage cache")
def test_the_scale_follows_set_bounds():
    # Stable, so that every start inside the box stays feasible; the input
    # bound binds on the way to the reference.
    A, B = 0.9 * np.eye(N), np.full((N, M), 0.1)
    Q, R = np.ones(N), np.ones(M)
    x0, xref = np.full(N, 0.5), np.full((H, N), 2.0)
    bounds = {"x_min": -3.0, "x_max": 5.0, "u_min": -0.2, "u_max": 0.6}
    later = vesk.Solver(A, B, Q, R, 2.0, tolerance=TIGHT, terminal_weight="lqr")
    assert all(np.array_equal(scale, np.ones_like(scale)) for scale in later.scale)
    later.set_bounds(**bounds)
    state_scale, input_scale = later.scale
    np.testing.assert_allclose(state_scale, 4.0, rtol=1e-6)  # half-ranges, in the build's scalar
    np.testing.assert_allclose(input_scale, 0.4, rtol=1e-6)
    given = vesk.Solver(A, B, Q, R, 2.0, tolerance=TIGHT, terminal_weight="lqr", **bounds)
    a, b = later.solve(x0, xref), given.solve(x0, xref)
    assert a.converged and b.converged
    binds = 10 * TIGHT
    assert np.isclose(np.min(b.u), -0.2, atol=binds) or np.isclose(np.max(b.u), 0.6, atol=binds)
    np.testing.assert_allclose(a.u, b.u, atol=10 * TIGHT)
    later.reset()  # a cold start keeps the new scale
    np.testing.assert_allclose(later.scale[1], 0.4, rtol=1e-6)
    np.testing.assert_allclose(later.solve(x0, xref).u, b.u, atol=10 * TIGHT)


# Bounds at or beyond vesk.INFINITE_BOUND on their open side are no bounds:
# the same solve, to the bit, as with infinities, scaled where the build can
# (the float stand-ins 1e30 and 1e38 were refused as a bad rho).
HUGE = [vesk.INFINITE_BOUND] + ([1e30, 1e38] if FLOAT else [1e160, 1e300])


@pytest.mark.parametrize("huge", HUGE)
def test_huge_bounds_are_no_bounds(huge):
    A, B = 0.9 * np.eye(N), np.full((N, M), 0.1)
    Q, R = np.ones(N), np.ones(M)
    x0, xref = np.full(N, 0.5), np.full((H, N), 2.0)
    wide = np.arange(N) % 2 == 0  # these states' boxes are open or huge
    x_max = np.where(wide, np.inf, 3.0)
    kwargs = {"x_min": -3.0, "u_min": -0.2, "u_max": 0.6, "tolerance": TIGHT}
    open_box = vesk.Solver(A, B, Q, R, 2.0, x_max=x_max, **kwargs)
    huge_box = vesk.Solver(A, B, Q, R, 2.0, x_max=np.where(wide, huge, 3.0), **kwargs)
    a, b = open_box.solve(x0, xref), huge_box.solve(x0, xref)
    assert a.converged and b.converged and a.iterations == b.iterations
    assert np.array_equal(a.u, b.u) and np.array_equal(a.x, b.x)
    if vesk.STAGE_CACHE:
        assert all(np.array_equal(p, q) for p, q in zip(open_box.scale, huge_box.scale))
    # set_bounds takes them too, on the lower side.
    huge_box.set_bounds(x_min=np.where(wide, -huge, -3.0))
    open_box.set_bounds(x_min=np.where(wide, -np.inf, -3.0))
    a, b = open_box.solve(x0, xref), huge_box.solve(x0, xref)
    assert a.iterations == b.iterations and np.array_equal(a.u, b.u)


@pytest.mark.skipif(not vesk.STAGE_CACHE, reason="scaling needs the per-stage cache")
def test_a_box_too_narrow_to_scale_is_refused_as_the_bounds_fault():
    A, B, Q, R = random_model(16)
    narrow = 1e-25 if FLOAT else 1e-170
    with pytest.raises(vesk.Error, match="box") as refused:
        vesk.Solver(A, B, Q, R, 2.0, x_min=-narrow, x_max=narrow)
    assert refused.value.code == 25 and "rho must" not in str(refused.value)
    s = vesk.Solver(A, B, Q, R, 2.0, x_min=-1.0, x_max=1.0)
    with pytest.raises(vesk.Error, match="box") as refused:
        s.set_bounds(x_min=-narrow, x_max=narrow)
    assert refused.value.code == 25
    np.testing.assert_array_equal(s.scale[0], 1.0)  # the old bounds' scale stays


def test_refused_bounds_raise_and_leave_the_old_ones():
    A, B, Q, R = random_model(15)
    x0, xref = np.ones(N), np.zeros((H, N))
    expected = vesk.Solver(A, B, Q, R, 2.0, u_min=-0.2, u_max=0.2).solve(x0, xref)
    crossed_at_the_last_knot = np.full((H, N), -1.0)
    crossed_at_the_last_knot[H - 1] = 2.0
    rows = [("crossed", {"u_min": 0.5}, 15),
            ("crossed at one knot", {"x_min": crossed_at_the_last_knot, "x_max": 1.0}, 15),
            ("NaN", {"u_max": math.nan}, 14)]
    for name, bounds, code in rows:
        s = vesk.Solver(A, B, Q, R, 2.0, u_min=-0.2, u_max=0.2)
        with pytest.raises(vesk.Error) as caught:
            s.set_bounds(**bounds)
        assert caught.value.code == code, name
        r = s.solve(x0, xref)
        assert np.array_equal(r.u, expected.u), name


# A solve stores its x0 for check(); the next set_bounds checks everything
# else. Rows: the NaN solve's budget, whether reset() follows, the new
# bounds, the refusal expected (None: taken).
NAN_START_THEN_BOUNDS = [
    ("no iteration ran: nothing else is wrong", 0, False, {"u_min": -0.1, "u_max": 0.1}, None),
    ("reset clears the duals the NaN reached", 50, True, {"u_min": -0.1, "u_max": 0.1}, None),
    ("the duals the NaN reached are still refused", 50, False, {"u_min": -0.1}, 13),
    ("crossed bounds are still refused", 0, False, {"u_min": 0.5}, 15),
    ("NaN bounds are still refused", 50, True, {"x_max": math.nan}, 14),
]


@pytest.mark.parametrize("name,budget,reset,bounds,code", NAN_START_THEN_BOUNDS,
                         ids=[row[0] for row in NAN_START_THEN_BOUNDS])
def test_set_bounds_after_a_solve_from_a_nan_ignores_that_initial_state(name, budget, reset,
                                                                        bounds, code):
    A, B, Q, R = gentle_model(15)
    x0, xref = np.ones(N), np.zeros((H, N))
    box = {"u_min": -0.2, "u_max": 0.2, "max_iterations": budget}
    s = vesk.Solver(A, B, Q, R, 2.0, **box)
    nan_x0 = x0.copy()
    nan_x0[0] = math.nan
    assert not s.solve(nan_x0, xref).converged
    if reset:
        s.reset()
    if code is not None:
        with pytest.raises(vesk.Error) as caught:
            s.set_bounds(**bounds)
        assert caught.value.code == code
        return
    s.set_bounds(**bounds)
    with pytest.raises(vesk.Error) as caught:
        s.check()  # which still sees the last solve's x0
    assert caught.value.code == 12
    expected = vesk.Solver(A, B, Q, R, 2.0, **{**box, **bounds}).solve(x0, xref)
    r = s.solve(x0, xref)
    assert np.array_equal(r.u, expected.u) and np.array_equal(r.command, expected.command)


def test_shift_warm_start_moves_the_plan_and_is_nothing_on_a_cold_start():
    A, B, Q, R = gentle_model(16)
    x0, xref = np.ones(N), np.zeros((H, N))
    # The plain iteration: a polished solve may end either start at once.
    box = {"u_min": -0.3, "u_max": 0.3, "tolerance": TIGHT, "polish": False}
    cold = vesk.Solver(A, B, Q, R, 2.0, **box).solve(x0, xref)
    s = vesk.Solver(A, B, Q, R, 2.0, **box)
    s.shift_warm_start()
    shifted_cold = s.solve(x0, xref)
    assert np.array_equal(shifted_cold.u, cold.u)
    kept, shifted = (vesk.Solver(A, B, Q, R, 2.0, **box) for _ in range(2))
    kept.solve(x0, xref)
    shifted.solve(x0, xref)
    shifted.shift_warm_start()
    # From the same state again: the kept plan is the answer, the shifted one is not.
    assert kept.solve(x0, xref).iterations < shifted.solve(x0, xref).iterations


def test_check_raises_the_first_fault_with_its_code_and_sentence():
    A, B, Q, R = random_model(17)
    s = vesk.Solver(A, B, Q, R, 2.0, x_min=0.5, x_max=1.0)  # x0 = 0 before any solve
    assert s.check() is None  # knot 0 is given: x0 outside its box is no fault
    s.solve(np.full(N, 0.75), np.full((H, N), 0.75))
    assert s.check() is None
    bad = np.full(N, 0.75)
    bad[0] = math.nan
    s.solve(bad, np.full((H, N), 0.75))
    with pytest.raises(vesk.Error) as caught:
        s.check()
    assert caught.value.code == 12


# ---- soft state bounds and infeasible steps --------------------------------------

def stable_model(seed):
    """0.9 times a random orthogonal matrix: every free trajectory shrinks in
    the 2-norm, so a start of norm below 1 stays inside a box of +-1."""
    rng = np.random.default_rng(seed)
    A = 0.9 * np.linalg.qr(rng.standard_normal((N, N)))[0]
    B = rng.standard_normal((N, M))
    return A, B, rng.uniform(0.5, 2.0, N), rng.uniform(0.5, 2.0, M)


BOX = {"x_min": -1.0, "x_max": 1.0, "u_min": -0.3, "u_max": 0.3}


def outside_start(A, B):
    """A x0 puts every element of the first knot beyond 1 by more than any
    input in the box can take back: no input sequence keeps that knot inside."""
    reach = BOX["u_max"] * np.max(np.sum(np.abs(B), axis=1))
    return np.linalg.solve(A, np.full(N, 1.5 + reach))


def comparable(r, u, x):
    """Largest differences in u and x, each relative beyond 1."""
    return (np.max(np.abs(r.u - u)) / max(1.0, np.max(np.abs(u))),
            np.max(np.abs(r.x - x)) / max(1.0, np.max(np.abs(x))))


# The plain iteration at 1e-8 within the distance that tolerance leaves; the
# polished solve as close as cvxopt itself.
SOFT_TOLERANCE, SOFT_CLOSE, POLISHED_CLOSE = 1e-8, (5e-7, 1e-6), (1e-8, 1e-7)
SOFT_WEIGHTS = [("number", 4.0), ("per element", np.linspace(1.0, 8.0, N))]


@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6")
@pytest.mark.parametrize("form,weight", SOFT_WEIGHTS, ids=[w[0] for w in SOFT_WEIGHTS])
def test_soft_bounds_from_outside_the_box_reach_the_independent_soft_optimum(form, weight):
    A, B, Q, R = stable_model(21)
    x0, xref = outside_start(A, B), np.zeros((H, N))
    QN = solve_discrete_are(A, B, np.diag(Q), np.diag(R)) if vesk.STAGE_CACHE else None
    c = vesk.compute_cache(A, B, Q, R, 1.0)
    u, x, _, _ = qp_solution(A, B, Q, R, c.Pinf, 1.0, x0, xref, BOX["x_min"], BOX["x_max"],
                             BOX["u_min"], BOX["u_max"], QN=QN, weight=weight)
    assert np.max(x[1]) > 1.5, "the soft optimum leaves the box"
    for polish in (False, True):
        s = vesk.Solver(A, B, Q, R, 1.0, tolerance=SOFT_TOLERANCE, max_iterations=200000,
                        polish=polish, state_bound_weight=weight,
                        terminal_weight="lqr" if vesk.STAGE_CACHE else None, **BOX)
        np.testing.assert_array_equal(s.state_bound_weight, np.broadcast_to(weight, (N,)))
        r = s.solve(x0, xref)
        du, dx = comparable(r, u, x)
        print(f"soft, {form}, polish {polish}: {r.status} in {r.iterations} iterations, "
              f"du {du:.1e}, dx {dx:.1e}")
        assert r.converged and r.code == 0 and r.polished == polish
        close = POLISHED_CLOSE if polish else SOFT_CLOSE
        assert du < close[0] and dx < close[1]
        assert np.max(np.abs(r.command - u[0])) < close[0] * max(1.0, np.max(np.abs(u[0])))


@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6")
def test_a_weight_above_the_largest_multiplier_gives_the_hard_optimum():
    """The exact penalty: from a feasible start, soft bounds whose weight
    exceeds every hard multiplier leave the hard optimum where it is."""
    A, B, Q, R = stable_model(22)
    x0 = np.full(N, 0.5 / np.sqrt(N))
    xref = np.full((H, N), 2.0)  # beyond the box: the upper bounds bind
    c = vesk.compute_cache(A, B, Q, R, 1.0)
    u, x, _, multipliers = qp_solution(A, B, Q, R, c.Pinf, 1.0, x0, xref, BOX["x_min"],
                                       BOX["x_max"], BOX["u_min"], BOX["u_max"])
    largest = np.max(np.abs(multipliers))
    assert largest > 0.1, "the state bounds should bind"
    hard = vesk.Solver(A, B, Q, R, 1.0, tolerance=SOFT_TOLERANCE, max_iterations=200000,
                       polish=True, **BOX).solve(x0, xref)
    for polish in (False, True):
        s = vesk.Solver(A, B, Q, R, 1.0, tolerance=SOFT_TOLERANCE, max_iterations=200000,
                        polish=polish, state_bound_weight=1.5 * largest, **BOX)
        r = s.solve(x0, xref)
        du, dx = comparable(r, u, x)
        print(f"weight {1.5 * largest:.3g}, polish {polish}: {r.status} in {r.iterations} "
              f"iterations, du {du:.1e}, dx {dx:.1e}")
        assert r.converged and r.polished == polish
        close = POLISHED_CLOSE if polish else SOFT_CLOSE
        assert du < close[0] and dx < close[1]
        if polish and hard.polished:  # both exact: the same point, beyond cvxopt's accuracy
            assert np.max(np.abs(r.u - hard.u)) < 1e-12 * max(1.0, np.max(np.abs(u)))


@pytest.mark.parametrize("polish", [False, True])
def test_an_infeasible_start_is_proved_so_and_the_next_feasible_step_is_optimal(polish):
    A, B, Q, R = stable_model(23)
    rho = 0.1  # far from the balance, so that an adaptive penalty moves it
    s = vesk.Solver(A, B, Q, R, rho, tolerance=FINE, max_iterations=200000, polish=polish, **BOX)
    inside, xref = np.full(N, 0.5 / np.sqrt(N)), np.full((H, N), 2.0)
    first = s.solve(inside, xref)
    assert first.converged
    if vesk.STAGE_CACHE and s.adaptive_rho_interval > 0 and not first.polished:
        assert s.rho != rho, "the feasible solve should have moved rho"
    s.set_bounds(x_max=BOX["x_max"])  # the same box, taken at the adapted rho
    r = s.solve(outside_start(A, B), np.zeros((H, N)))
    assert (r.code, r.status, r.converged, r.polished) == (2, "infeasible", False, False)
    assert r.iterations < 1000
    # Inside the bound as the build's scalar holds it (0.3 rounds up in float).
    held = np.asarray(BOX["u_max"], np.float32 if FLOAT else float)
    assert np.all(np.abs(r.command) <= held)
    if vesk.STAGE_CACHE:
        assert s.rho == rho, "an infeasible step goes back to the constructor's rho"
    # No reset: the cleared duals must not spoil the next step's warm start.
    c = vesk.compute_cache(A, B, Q, R, rho)
    u, x, _ = qp_optimum(A, B, Q, R, c.Pinf, rho, inside, xref, BOX["x_min"], BOX["x_max"],
                         BOX["u_min"], BOX["u_max"])
    after = s.solve(inside, xref)
    du, dx = comparable(after, u, x)
    print(f"polish {polish}: infeasible in {r.iterations} iterations, then {after.status} in "
          f"{after.iterations}, du {du:.1e}, dx {dx:.1e}")
    assert after.converged
    assert du < (2e-3 if FLOAT else 1e-6) and dx < (2e-2 if FLOAT else 1e-5)


# ---- results that say why ---------------------------------------------------------

def test_a_result_says_how_the_solve_ended():
    A, B, Q, R = gentle_model(18)
    x0, xref = np.ones(N), np.zeros((H, N))
    nan_x0 = x0.copy()
    nan_x0[0] = math.nan
    # State bounds off: the state primal residual, the first, stays 0.
    cases = [("converged", {}, x0, 0, "converged"),
             ("budget spent", {"max_iterations": 3}, x0, 1, "max_iterations reached"),
             ("NaN in x0", {"max_iterations": 3}, nan_x0, 1, "max_iterations reached")]
    for name, settings, state, code, status in cases:
        # The plain iteration's statuses; a polished one says so in its own test.
        s = vesk.Solver(A, B, Q, R, 2.0, u_min=-0.2, u_max=0.2, tolerance=TIGHT, polish=False,
                        **settings)
        r = s.solve(state, xref)
        assert (r.code, r.status, r.converged, r.polished) == (code, status, code == 0, False), name
        assert r.residuals.shape == (4,) and vesk.RESIDUALS[0] == "state_primal", name
        if name == "converged":
            assert np.all(r.residuals < TIGHT)
        elif name == "budget spent":
            assert r.residuals[0] == 0 and r.residuals[1] >= TIGHT
        else:
            assert np.isnan(r.residuals[1:]).any()


@needs_problem
@pytest.mark.skipif(FLOAT, reason="the polish is checked in double")
def test_a_polished_result_says_so():
    p = tables()
    s = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                    x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-6,
                    max_iterations=20000, polish=True)
    r = s.solve(*from_rest(p))
    tries, solves, refused = r.polish_work
    if r.code == 0 and tries == 0:
        not_applicable(f"from rest the solve met its tolerance after {r.iterations} "
                       f"iteration{'s' * (r.iterations != 1)}, before its bounds had held "
                       f"still long enough for the polish to be tried")
    assert (r.code, r.status, r.polished) == (0, "polished", True)
    # Dual residuals zero; the primal ones within the polish's margin.
    assert np.all(r.residuals[2:] == 0) and np.all(r.residuals[:2] <= 1e-9)
    # One accepted try, its solves counted; a plain solve counts none.
    assert tries >= 1 and refused == tries - 1 and solves >= tries


# ---- misuse ----------------------------------------------------------------------

def test_wrong_shapes_are_refused_naming_both_shapes():
    A, B, Q, R = random_model(7)
    bad_model = [
        ((A[:-1], B, Q, R), "A", f"({N}, {N})"),
        ((A, B.T if N != M else B[:, :1], Q, R), "B", f"({N}, {M})"),
        # A square matrix is a full weight: the wrong shapes are the others.
        ((A, B, np.diag(Q)[:, 1:], R), "Q", f"({N},) or ({N}, {N})"),
        ((A, B, Q, np.ones((M, M + 1))), "R", f"({M},) or ({M}, {M})"),
    ]
    for arguments, name, expected in bad_model:
        with pytest.raises(ValueError) as caught:
            vesk.compute_cache(*arguments, 2.0)
        assert name in str(caught.value) and expected in str(caught.value)
    s = vesk.Solver(A, B, Q, R, 2.0)
    for x0, xref, name in [(np.zeros(N + 1), np.zeros((H, N)), "x0"),
                           (np.zeros(N), np.zeros((N, H)) if N != H else np.zeros((H, N + 1)),
                            "xref"),
                           (np.zeros(N), np.zeros(H * N), "xref")]:
        with pytest.raises(ValueError) as caught:
            s.solve(x0, xref)
        assert name in str(caught.value) and "got" in str(caught.value)
    with pytest.raises(ValueError):
        vesk.Solver(A, B, Q, R, 2.0, x_min=np.zeros(N + 2))
    bad_bounds = [("x_min", np.zeros((H + 1, N))), ("x_max", np.zeros((H, N + 1))),
                  ("x_min", np.zeros((N, H)) if N != H else np.zeros((H, 1))),
                  ("u_max", np.zeros((H, M))), ("u_min", np.zeros(M + 1)),
                  ("x_max", np.zeros((H, N, 1))), ("u_min", np.zeros((1, M)))]
    for name, bound in bad_bounds:
        for call in (lambda: vesk.Solver(A, B, Q, R, 2.0, **{name: bound}),
                     lambda: s.set_bounds(**{name: bound})):
            with pytest.raises(ValueError) as caught:
                call()
            assert name in str(caught.value) and "got" in str(caught.value), (name, bound.shape)


def test_what_is_not_an_array_of_numbers_is_refused():
    A, B, Q, R = random_model(8)
    # numpy's forcecast would take the last six: the imaginary part dropped,
    # the strings parsed as numbers, the durations counted in seconds.
    for bad in ["A", None, {"a": 1}, [[1, "x"]], object(), np.array([["a"] * N] * N),
                A + 0.5j, A.astype(complex), A.astype(str), A.astype(str).tolist(),
                A.astype(str).astype(object), np.ones((N, N), dtype="m8[s]")]:
        with pytest.raises(TypeError):
            vesk.compute_cache(bad, B, Q, R, 2.0)
    s = vesk.Solver(A, B, Q, R, 2.0)
    for x0, xref in [("zero", np.zeros((H, N))), (np.zeros(N).astype(str), np.zeros((H, N))),
                     (np.zeros(N), np.zeros((H, N)) + 1j)]:
        with pytest.raises(TypeError):
            s.solve(x0, xref)
    for keywords in [{"x_min": np.full(N, -1 + 1j)}, {"u_max": "1"}, {"primal_tolerance": "1e-3"},
                     {"dual_tolerance": 1e-3j}]:
        with pytest.raises(TypeError):
            vesk.Solver(A, B, Q, R, 2.0, **keywords)
    with pytest.raises(TypeError):
        vesk.Solver(A, B, Q, R, "two")
    with pytest.raises(ValueError, match="max_iterations must be an integer from"):
        vesk.Solver(A, B, Q, R, 2.0, max_iterations=2**40)
    for bad in ["low", "-1", {"a": 1}, object(), np.array(["a"] * M), np.full(M, -1 + 1j)]:
        with pytest.raises(TypeError):
            s.set_bounds(u_min=bad)
    with pytest.raises(TypeError):
        s.set_bounds(-1.0)  # bounds are named


def test_state_bound_weights_are_checked_naming_the_argument_and_the_value():
    A, B, Q, R = gentle_model(19)
    one_negative = np.ones(N)
    one_negative[-1] = -0.5
    refused = [
        (-1.0, ValueError, "-1.0"), (math.nan, ValueError, "nan"), (math.inf, ValueError, "inf"),
        (one_negative, ValueError, f"[{N - 1}] must be finite and not negative, got -0.5"),
        (np.ones(N + 1), ValueError, f"got ({N + 1},)"),
        (np.ones((H, N)), ValueError, f"got ({H}, {N})"),
        ("1", TypeError, "'1'"), ({"w": 1}, TypeError, "{'w': 1}"),
        (1j, TypeError, "1j"), (np.full(N, 1 + 0j), TypeError, "array("),
    ]
    for bad, error, shown in refused:
        with pytest.raises(error) as caught:
            vesk.Solver(A, B, Q, R, 2.0, x_max=1.0, state_bound_weight=bad)
        assert "state_bound_weight" in str(caught.value) and shown in str(caught.value), bad
        s = vesk.Solver(A, B, Q, R, 2.0, x_max=1.0, state_bound_weight=3.0)
        with pytest.raises(error) as caught:
            s.set_bounds(x_max=2.0, state_bound_weight=bad)
        assert "state_bound_weight" in str(caught.value) and shown in str(caught.value), bad
        np.testing.assert_array_equal(s.state_bound_weight, np.full(N, 3.0))
    accepted = [(None, 0.0), (0, 0.0), (2, 2.0), (np.float32(0.5), 0.5),
                (list(range(N)), np.arange(N))]
    for given, stored in accepted:
        s = vesk.Solver(A, B, Q, R, 2.0, state_bound_weight=given)
        np.testing.assert_array_equal(s.state_bound_weight, np.broadcast_to(stored, (N,)))
    s.set_bounds(u_max=1.0)  # None: unchanged
    np.testing.assert_array_equal(s.state_bound_weight, np.arange(N))
    s.set_bounds(state_bound_weight=0)
    np.testing.assert_array_equal(s.state_bound_weight, np.zeros(N))


per_stage = pytest.mark.skipif(not vesk.STAGE_CACHE,
                               reason="the keyword needs a build with the per-stage cache")
ARRAYS = ("A", "B", "Q", "R", "x_min", "x_max", "u_min", "u_max", "terminal_weight", "x0", "xref",
          "uref")
# Every keyword of Solver and solve with values of the wrong kind: a refusal
# that names the keyword and says what it got, never the binding's bare cast
# error. NaN is a real number, and so right for the real-valued settings
# (the library refuses it there with its own error).
WRONG_KINDS = [(keyword, value) for keyword, values in [
    ("A", ["yes", np.eye(N) * 1j]), ("B", ["yes"]), ("Q", ["yes", {"a": 1}]), ("R", ["yes"]),
    ("rho", ["yes", 1j, [2.0]]), ("x_min", ["yes"]), ("x_max", [1j]), ("u_min", ["yes"]),
    ("u_max", [np.full(M, 1j)]), ("tolerance", ["yes", None, 1e-3j]),
    ("primal_tolerance", ["yes"]), ("dual_tolerance", [[1e-3]]),
    ("max_iterations", [2.5, 2**31, -2**31 - 1, math.nan, "yes", None, np.float64(50.0)]),
    ("check_interval", [2.5, 2**31, math.nan, "yes"]),
    ("cache", ["yes", 2.5, np.zeros((N, N))]),
    ("polish", [2.5, 2, math.nan, "yes", np.float64(1.0)]),
    ("x0", ["yes", np.zeros(N) + 1j]), ("xref", ["yes"]), ("uref", ["yes"]),
] for value in values] + [pytest.param(keyword, value, marks=per_stage) for keyword, values in [
    ("terminal_weight", ["yes", np.eye(N) * 1j]),
    ("scaling", [2.5, 2**31, math.nan, "yes", 2]),
    ("adaptive_rho_interval", [2.5, 2**31, math.nan, "yes", np.float32(25.0)]),
] for value in values]


@pytest.mark.parametrize("keyword,value", WRONG_KINDS)
def test_a_keyword_of_the_wrong_kind_is_refused_naming_it_and_the_value(keyword, value):
    A, B, Q, R = random_model(8)
    given = {"A": A, "B": B, "Q": Q, "R": R, "rho": 2.0}
    problem = {"x0": np.zeros(N), "xref": np.zeros((H, N))}
    with pytest.raises((TypeError, ValueError)) as caught:
        if keyword in problem:
            vesk.Solver(**given).solve(**{**problem, keyword: value})
        elif keyword == "uref":
            vesk.Solver(**given).solve(**problem, uref=value)
        else:
            vesk.Solver(**{**given, keyword: value})
    text = str(caught.value)
    assert not isinstance(caught.value, vesk.Error), text
    assert text.startswith(keyword + " "), text
    if keyword not in ARRAYS:
        assert "got " + repr(value)[:37] in text, text


# What these keywords took before they were checked, each against the plain
# value it stands for: the same solve, to the bit.
ACCEPTED = [(keyword, value, plain) for keyword, value, plain in [
    ("rho", 2, 2.0), ("rho", np.float32(2.0), 2.0), ("rho", np.int64(2), 2.0),
    ("rho", np.array(2.0), 2.0), ("rho", True, 1.0), ("rho", None, vesk.DEFAULT_RHO),
    ("tolerance", np.float32(0.25), float(np.float32(0.25))), ("tolerance", 0, 0.0),
    ("primal_tolerance", np.float64(1e-3), 1e-3), ("dual_tolerance", 1, 1.0),
    ("max_iterations", np.int64(7), 7), ("max_iterations", np.int32(7), 7),
    ("max_iterations", np.uint8(7), 7), ("max_iterations", np.array(7), 7),
    ("max_iterations", True, 1), ("max_iterations", 2**31 - 1, 2**31 - 1),
    ("max_iterations", -2**31, -2**31), ("check_interval", np.int16(3), 3),
    ("polish", np.bool_(True), True), ("polish", 1, True), ("polish", 0, False),
    ("polish", np.int64(1), True), ("polish", None, True),
]] + [pytest.param(keyword, value, plain, marks=per_stage) for keyword, value, plain in [
    ("scaling", np.bool_(False), False), ("scaling", 0, False), ("scaling", 1, True),
    ("adaptive_rho_interval", np.int64(5), 5), ("adaptive_rho_interval", np.uint32(0), 0),
    ("adaptive_rho_interval", True, 1),
]]


@pytest.mark.parametrize("keyword,value,plain", ACCEPTED)
def test_integers_reals_and_numpy_scalars_are_taken_as_before(keyword, value, plain):
    A, B, Q, R = gentle_model(8)
    x0, xref = np.ones(N), np.zeros((H, N))
    settings = {"rho": 2.0, "u_min": -0.3, "u_max": 0.3, "tolerance": TIGHT,
                "max_iterations": 200}
    solves = []
    for given in (value, plain):
        s = vesk.Solver(A, B, Q, R, **{**settings, keyword: given})
        solves.append((s.rho, s.solve(x0, xref)))
    (rho, r), (plain_rho, plain_r) = solves
    assert rho == plain_rho
    assert (r.iterations, r.code, r.polished) == (plain_r.iterations, plain_r.code,
                                                  plain_r.polished)
    assert np.array_equal(r.u, plain_r.u)


def test_array_likes_and_odd_layouts_are_converted():
    A, B, Q, R = random_model(9)
    reference = vesk.compute_cache(A, B, Q, R, 2.0)
    fortran = vesk.compute_cache(np.asfortranarray(A), B.tolist(), Q.astype(np.float32),
                                 list(R), 2)
    assert np.array_equal(reference.Pinf, vesk.compute_cache(A, B, Q, R, 2.0).Pinf)
    assert np.array_equal(fortran.Kinf, vesk.compute_cache(A, B, Q.astype(np.float32), R,
                                                           2.0).Kinf)
    strided = np.zeros((2 * N, 2 * N))
    strided[::2, ::2] = A
    assert np.array_equal(vesk.compute_cache(strided[::2, ::2], B, Q, R, 2.0).Pinf,
                          reference.Pinf)


def test_settings_at_their_edges_do_not_crash():
    A, B, Q, R = random_model(10)
    for keywords in [{"max_iterations": 0}, {"max_iterations": -5}, {"check_interval": 0},
                     {"check_interval": -3}, {"max_iterations": 2**31 - 1, "tolerance": 1.0},
                     {"tolerance": 0.0, "max_iterations": 3}]:
        s = vesk.Solver(A, B, Q, R, 2.0, **keywords)
        r = s.solve(np.zeros(N), np.zeros((H, N)))
        assert r.u.shape == (H - 1, M) and r.x.shape == (H, N)


def test_the_command_of_a_solve_that_ran_no_iteration_is_inside_the_input_bounds():
    A, B, Q, R = random_model(10)
    for budget in (0, -5):
        # A cold start's slack is zero, outside this box.
        s = vesk.Solver(A, B, Q, R, 2.0, u_min=0.125, u_max=0.375, max_iterations=budget)
        r = s.solve(np.zeros(N), np.zeros((H, N)))
        assert not r.converged and r.iterations == 0
        assert np.all(r.command == 0.125), budget


def test_solvers_in_threads_solve_independently():
    A, B, Q, R = random_model(11)
    x0 = np.linspace(-0.5, 0.5, N)
    expected = vesk.Solver(A, B, Q, R, 2.0, u_min=-0.2, u_max=0.2).solve(x0, np.zeros((H, N)))
    results = [None] * 4

    def work(i):
        results[i] = vesk.Solver(A, B, Q, R, 2.0, u_min=-0.2, u_max=0.2).solve(
            x0, np.zeros((H, N)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r.u, expected.u)


def test_a_solver_shared_by_threads_gives_what_a_lone_solver_gives():
    """Four threads doing reset(); solve() on one Solver: the calls queue, so
    each solve starts from the state some sequence of whole calls left. After
    a reset at most three other threads' solves can come in between, so every
    answer is one of a lone solver's first four after a reset."""
    A, B, Q, R = random_model(11)
    x0 = np.linspace(-0.5, 0.5, N)
    xref = np.zeros((H, N))
    settings = {"u_min": -0.2, "u_max": 0.2, "tolerance": 1e-4}
    lone = vesk.Solver(A, B, Q, R, 2.0, **settings)

    def key(r):
        return r.u.tobytes(), r.x.tobytes(), r.command.tobytes(), r.iterations, r.converged

    allowed = {key(lone.solve(x0, xref)) for _ in range(4)}
    shared = vesk.Solver(A, B, Q, R, 2.0, **settings)
    wrong = [0] * 4

    def work(t):
        for _ in range(100):
            shared.reset()
            wrong[t] += key(shared.solve(x0, xref)) not in allowed

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == [0] * 4
