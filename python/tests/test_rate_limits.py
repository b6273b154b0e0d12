"""A rate-limited problem file's build against the QP written directly in
the user's variables (cvxopt): the generator's augmented tables, the
solve's plan and the closed loop, step by step."""

import os
import subprocess

import numpy as np
import pytest

import vesk

N, M, H = vesk.STATE_DIM, vesk.INPUT_DIM, vesk.HORIZON
n = N - M  # the plant's states, when the build is rate-limited
FLOAT = vesk.SCALAR == "float"

rated = pytest.mark.skipif(not vesk.RATE_LIMITED, reason="the build limits no input rate")


def against_cvxopt(test):
    for mark in (rated,
                 pytest.mark.skipif(FLOAT, reason="compared with cvxopt to 1e-6 of the ranges"),
                 pytest.mark.skipif(not vesk.STAGE_CACHE,
                                    reason="the terminal weight is the file's own")):
        test = mark(test)
    return test


def plant():
    """The user's model, weights and boxes as problem() gives them, with
    the augmented reference and terminal weight."""
    p = vesk.problem()
    return dict(A=p["A"], B=p["B"], Q=p["Q"], R=p["R"], W=p["rate_weight"], x_min=p["x_min"],
                x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], du_min=p["rate_min"],
                du_max=p["rate_max"], QT=p["terminal_weight"],
                zref=p["augmented"]["reference"], duref=p["augmented"]["input_reference"],
                xref=p["reference"], uref=p["input_reference"])


def direct_qp(m, x0, u_prev, first, affine=None):
    """The rate-limited QP in u and x, solved by cvxopt: stage costs on
    x_1..x_{H-2} and u_0..u_{H-3}, 1/2 du' W du on every change (du_0 =
    u_0 - u_prev), the terminal weight on [x_{H-1}; u_{H-2}], the dynamics,
    the state, input and rate boxes; the plant's affine term `affine`
    ((H-1, n)) when given. Returns u (H-1, m)."""
    from cvxopt import matrix, solvers
    nu, nx = M * (H - 1), n * (H - 1)
    size = nu + nx
    u_at = lambda k: slice(M * k, M * (k + 1))
    x_at = lambda k: slice(nu + n * (k - 1), nu + n * k)
    zref = m["zref"][first:first + H]
    xref, uref = zref[:, :n], zref[:, n:]  # uref[k + 1] belongs to u_k
    P = np.zeros((size, size))
    c = np.zeros(size)
    for k in range(1, H - 1):
        P[x_at(k), x_at(k)] += np.diag(m["Q"])
        c[x_at(k)] -= m["Q"] * xref[k]
    for k in range(H - 2):
        P[u_at(k), u_at(k)] += np.diag(m["R"])
        c[u_at(k)] -= m["R"] * uref[k + 1]
    # sum of 1/2 (u_k - u_{k-1})' W (u_k - u_{k-1}), u_{-1} = u_prev given
    D = np.zeros((nu, size))
    for k in range(H - 1):
        D[u_at(k), u_at(k)] = np.eye(M)
        if k > 0:
            D[u_at(k), u_at(k - 1)] = -np.eye(M)
    d0 = np.zeros(nu)
    d0[u_at(0)] = u_prev
    Wk = np.diag(np.tile(m["W"], H - 1))
    P += D.T @ Wk @ D
    c -= D.T @ Wk @ d0
    last = np.r_[np.arange(x_at(H - 1).start, x_at(H - 1).stop),
                 np.arange(u_at(H - 2).start, u_at(H - 2).stop)]
    P[np.ix_(last, last)] += m["QT"]
    c[last] -= m["QT"].T @ zref[H - 1]
    E = np.zeros((nx, size))
    e = np.zeros(nx)
    for k in range(H - 1):
        rows = slice(n * k, n * (k + 1))
        E[rows, x_at(k + 1)] = np.eye(n)
        E[rows, u_at(k)] = -m["B"]
        if k == 0:
            e[rows] = m["A"] @ x0
        else:
            E[rows, x_at(k)] = -m["A"]
        if affine is not None:
            e[rows] += affine[k]
    lower = np.concatenate([np.tile(m["u_min"], H - 1), np.tile(m["x_min"], H - 1)])
    upper = np.concatenate([np.tile(m["u_max"], H - 1), np.tile(m["x_max"], H - 1)])
    G = [np.eye(size), -np.eye(size), D, -D]
    h = [upper, -lower, np.tile(m["du_max"], H - 1) + d0, -(np.tile(m["du_min"], H - 1) + d0)]
    G, h = np.vstack(G), np.concatenate(h)
    kept = np.abs(h) < 1e19
    solvers.options.update(show_progress=False, abstol=1e-12, reltol=1e-12, feastol=1e-12,
                           maxiters=200)
    solution = solvers.qp(matrix(P), matrix(c), matrix(G[kept]), matrix(h[kept]), matrix(E),
                          matrix(e))
    assert solution["status"] == "optimal"
    v = np.array(solution["x"]).ravel()
    return np.array([v[u_at(k)] for k in range(H - 1)])


def within_range(actual, expected):
    """Within 1e-6 of the range of the optimum's inputs (1 where they are flat)."""
    span = max(np.ptp(expected), 1.0)
    return np.max(np.abs(actual - expected)) <= 1e-6 * span


@rated
def test_the_tables_are_the_augmented_problem():
    """problem() in the plant's variables against the solver's own tables:
    z = [x; u_prev], A = [A B; 0 I], B = [B; I], R on z's tail, the input
    box on z's tail and the rate box on du."""
    m, p = plant(), vesk.problem()
    a = p["augmented"]
    np.testing.assert_array_equal(a["A"], np.block([[m["A"], m["B"]],
                                                    [np.zeros((M, n)), np.eye(M)]]))
    np.testing.assert_array_equal(a["B"], np.vstack([m["B"], np.eye(M)]))
    np.testing.assert_array_equal(a["Q"], np.r_[m["Q"], m["R"]])
    np.testing.assert_array_equal(a["R"], m["W"])
    np.testing.assert_array_equal(a["x_min"], np.r_[m["x_min"], m["u_min"]])
    np.testing.assert_array_equal(a["u_max"], m["du_max"])
    assert p["state_names"] == a["state_names"][:n] and np.all(m["W"] > 0)
    assert not m["duref"].any()
    # z's tail at step k is aimed at the input reference of step k - 1.
    np.testing.assert_array_equal(m["uref"][:-1], m["zref"][1:, n:])
    np.testing.assert_array_equal(m["xref"], m["zref"][:, :n])


@pytest.mark.parametrize("polish", [True, False])
@pytest.mark.parametrize("x0,u_prev", [((0.0, 0.0), (0.0,)), ((0.1, -2.0), (3.0,))])
@rated
def test_the_plan_is_the_augmented_solve_in_the_plants_variables(x0, u_prev, polish):
    """solve(x0, xref, uref, u_prev) builds z0 and the reference as the
    generator does: the augmented solver's own solve from them gives the
    same bits, and u, x and command are read back from it."""
    m = plant()
    x0 = np.resize(np.asarray(x0), n)
    u_prev = np.resize(np.asarray(u_prev), M)
    xref, uref = m["xref"][:H], m["uref"][:H - 1]
    s = vesk.Solver.from_problem(polish=polish)
    r = s.solve(x0, xref, uref, u_prev=u_prev)
    zref = np.hstack([xref, np.vstack([uref[:1], uref])])
    a = s.augmented
    a.reset()
    direct = a.solve(np.r_[x0, u_prev], zref)
    np.testing.assert_array_equal(r.du, direct.u)
    np.testing.assert_array_equal(r.x, direct.x[:, :n])
    assert r.u.shape == (H - 1, M) and r.status == direct.status
    # u is u_prev + the running sum of du, one knot behind z's tail.
    np.testing.assert_allclose(r.u, u_prev + np.cumsum(direct.u, axis=0), rtol=0, atol=0)
    np.testing.assert_allclose(r.u, direct.x[1:, n:], atol=1e-6)
    expected = np.clip(u_prev + direct.command, m["u_min"], m["u_max"])
    np.testing.assert_array_equal(r.command, expected)


@pytest.mark.parametrize("rate", [None, 0.5])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("polish", [True, False])
@against_cvxopt
def test_the_closed_loop_is_the_direct_qp_at_every_step(seed, polish, rate):
    """A loop through solve(..., u_prev=) in the plant's variables toward the
    file's reference, from rest (seed 0) or a random state and input, with
    the plant stepped by what command gives; each step's whole plan against
    cvxopt's direct QP, within 1e-6 of its range. With the file's rate box,
    or one of +-rate that binds on the way."""
    m = plant()
    limits = {}
    if rate is not None:
        m["du_min"], m["du_max"] = np.full(M, -rate), np.full(M, rate)
        limits = dict(rate_min=-rate, rate_max=rate)
    rng = np.random.default_rng(seed)
    x = np.zeros(n) if seed == 0 else rng.uniform(0.5, 1.0) * rng.uniform(m["x_min"], m["x_max"])
    u_prev = np.zeros(M) if seed == 0 else rng.uniform(m["u_min"], m["u_max"])
    first = u_prev.copy()
    s = vesk.Solver.from_problem(polish=polish, tolerance=1e-9, max_iterations=100000, **limits)
    applied = []
    for step in range(len(m["zref"]) - H + 1):
        r = s.solve(x, m["xref"][step:step + H], m["uref"][step:step + H - 1], u_prev=u_prev)
        assert r.converged, step
        expected = direct_qp(m, x, u_prev, step)
        assert within_range(r.u, expected), (step, np.max(np.abs(r.u - expected)))
        assert within_range(r.command, expected[0]), step
        u_prev = r.command
        applied.append(u_prev)
        x = m["A"] @ x + m["B"] @ u_prev
        s.shift_warm_start()
    applied = np.array(applied)
    changes = np.diff(np.vstack([first, applied]), axis=0)
    assert np.all(changes <= m["du_max"] + 1e-9) and np.all(changes >= m["du_min"] - 1e-9)
    assert np.all(applied <= m["u_max"]) and np.all(applied >= m["u_min"])
    if rate is not None:
        assert np.any(np.abs(np.abs(changes) - rate) < 1e-6), "the rate box never binds"


@pytest.mark.parametrize("polish", [True, False])
@against_cvxopt
def test_an_affine_term_on_the_plant_is_the_direct_qps(polish):
    """A push on the plant's states at every interval, of a few per cent of
    their boxes: the plan is the direct QP's with the term in its dynamics."""
    m = plant()
    rng = np.random.default_rng(5)
    span = np.minimum(m["x_max"], 1e3) - np.maximum(m["x_min"], -1e3)
    affine = 0.03 * span * rng.uniform(-1, 1, (H - 1, n))
    x0, u_prev = 0.5 * (np.maximum(m["x_min"], -1e3) + np.minimum(m["x_max"], 1e3)), m["uref"][0]
    s = vesk.Solver.from_problem(polish=polish, tolerance=1e-9, max_iterations=100000)
    r = s.solve(x0, m["xref"][:H], m["uref"][:H - 1], affine=affine, u_prev=u_prev)
    assert r.converged
    expected = direct_qp(m, x0, u_prev, 0, affine)
    assert within_range(r.u, expected), np.max(np.abs(r.u - expected))
    assert np.allclose(r.x[1:], r.x[:-1] @ m["A"].T + r.u @ m["B"].T + affine, atol=1e-8)


@rated
def test_set_bounds_moves_the_plants_boxes_and_keeps_them_on_a_refusal():
    """Boxes changed between solves are those of a solver made with them
    (the same bits from a cold start); a crossed box is refused and the old
    ones stay."""
    m = plant()
    x0, u_prev = np.zeros(n), np.zeros(M)
    window = (m["xref"][:H], m["uref"][:H - 1])
    s = vesk.Solver.from_problem()
    s.set_bounds(u_max=0.5 * m["u_max"], rate_max=0.25 * m["du_max"])
    fresh = vesk.Solver.from_problem(u_max=0.5 * m["u_max"], rate_max=0.25 * m["du_max"])
    s.reset()
    a, b = s.solve(x0, *window, u_prev=u_prev), fresh.solve(x0, *window, u_prev=u_prev)
    np.testing.assert_array_equal(a.u, b.u)
    assert np.max(np.diff(np.vstack([u_prev, a.u]), axis=0)) <= 0.25 * m["du_max"] + 1e-9
    with pytest.raises(vesk.Error):
        s.set_bounds(rate_min=m["du_max"], rate_max=m["du_min"])
    s.reset()
    np.testing.assert_array_equal(s.solve(x0, *window, u_prev=u_prev).u, a.u)


@rated
def test_the_rate_limited_solver_refuses_what_it_cannot_mean():
    m = plant()
    s = vesk.Solver.from_problem()
    xref = m["xref"][:H]
    with pytest.raises(ValueError, match="u_prev is needed"):
        s.solve(np.zeros(n), xref)
    with pytest.raises(ValueError, match=r"u_prev must have shape"):
        s.solve(np.zeros(n), xref, u_prev=np.zeros(M + 1))
    with pytest.raises(ValueError, match=r"x0 must have shape"):
        s.solve(np.zeros(N), xref, u_prev=np.zeros(M))
    with pytest.raises(TypeError, match="not offered in a rate-limited build"):
        s.solve_batch(np.zeros((2, n)), xref)
    with pytest.raises(TypeError, match="not offered in a rate-limited build"):
        vesk.simulate(s, np.zeros((2, n)), m["xref"], steps=3)
    with pytest.raises(ValueError, match="rate_weight is needed"):
        vesk.Solver(m["A"], m["B"], m["Q"], m["R"])
    with pytest.raises(ValueError, match=r"A must have shape"):
        vesk.Solver(np.eye(N + 1), np.ones((N + 1, M)), np.ones(N + 1), m["R"], rate_weight=1.0)


@pytest.mark.skipif(vesk.RATE_LIMITED, reason="the build limits the input rate")
def test_u_prev_is_refused_where_no_rate_is_limited():
    A, B = 0.5 * np.eye(N), np.ones((N, M))
    s = vesk.Solver(A, B, np.ones(N), np.ones(M), horizon=H)
    with pytest.raises(ValueError, match="limits no input rate"):
        s.solve(np.zeros(N), np.zeros((H, N)), u_prev=np.zeros(M))
    with pytest.raises(TypeError, match="rate_weight"):
        vesk.Solver(A, B, np.ones(N), np.ones(M), rate_weight=1.0)


@pytest.mark.skipif("VESK_CLOSED_LOOP" not in os.environ, reason="no firmware host twin built")
@against_cvxopt
def test_the_firmware_loop_prints_the_plants_input_the_direct_qp_gives():
    """The firmware's host twin from the file's initial state: its printed
    u is u_prev + du, and each is the direct QP's first input for the plant
    state it reached."""
    m = plant()
    lines = subprocess.run([os.environ["VESK_CLOSED_LOOP"]], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    steps = [line.split() for line in lines if line.startswith("step ")]
    # The file's initial state and input are z's first rows of the loop;
    # the test starts them as the file of this build does: from rest.
    x, u_prev = np.zeros(n), np.zeros(M)
    for words in steps[:len(m["zref"]) - H + 1]:
        printed = np.array([float(v) for v in words[5:5 + M]])
        expected = direct_qp(m, x, u_prev, int(words[1]))
        assert within_range(printed, expected[0]), (words[1], printed, expected[0])
        u_prev = printed
        x = m["A"] @ x + m["B"] @ u_prev
