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
HAVE_PROBLEM = os.environ.get("VESK_HAVE_PROBLEM", "1") in ("1", "ON", "TRUE")


def rate_limited():
    """Whether the build's tables are the augmented problem: z = [x; u_prev],
    A = [A B; 0 I], B = [B; I]."""
    if not HAVE_PROBLEM or n < 1:
        return False
    p = vesk.problem()
    A, B = p["A"], p["B"]
    return (np.array_equal(A[n:, n:], np.eye(M)) and not A[n:, :n].any()
            and np.array_equal(B[n:], np.eye(M)) and np.array_equal(B[:n], A[:n, n:])
            and all(name.endswith(" previous") for name in p["state_names"][n:]))


pytestmark = [
    pytest.mark.skipif(not rate_limited(), reason="the build's problem limits no input rate"),
    pytest.mark.skipif(FLOAT, reason="compared with cvxopt to 1e-6 of the ranges"),
    pytest.mark.skipif(not vesk.STAGE_CACHE, reason="the terminal weight is the file's own"),
]


def plant():
    """The user's model, weights and boxes, read back from the tables."""
    p = vesk.problem()
    return dict(A=p["A"][:n, :n], B=p["A"][:n, n:], Q=p["Q"][:n], R=p["Q"][n:], W=p["R"],
                x_min=p["x_min"][:n], x_max=p["x_max"][:n], u_min=p["x_min"][n:],
                u_max=p["x_max"][n:], du_min=p["u_min"], du_max=p["u_max"],
                QT=p["terminal_weight"], zref=p["reference"], duref=p["input_reference"])


def direct_qp(m, x0, u_prev, first):
    """The rate-limited QP in u and x, solved by cvxopt: stage costs on
    x_1..x_{H-2} and u_0..u_{H-3}, 1/2 du' W du on every change (du_0 =
    u_0 - u_prev), the terminal weight on [x_{H-1}; u_{H-2}], the dynamics,
    the state, input and rate boxes. Returns u (H-1, m)."""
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


def test_the_tables_are_the_augmented_problem():
    m, p = plant(), vesk.problem()
    np.testing.assert_array_equal(p["Q"], np.r_[m["Q"], m["R"]])
    assert np.all(m["W"] > 0) and not m["duref"].any()
    # z's tail at step k is aimed at the input reference of step k - 1.
    np.testing.assert_array_equal(p["reference"][1:, n:], m["zref"][1:, n:])


def test_the_closed_loop_is_the_direct_qp_at_every_step():
    """A loop from rest toward the file's reference, the plant stepped in
    its own variables, the whole plan of each step against cvxopt's."""
    m = plant()
    s = vesk.Solver.from_problem()
    x, u_prev = np.zeros(n), np.zeros(M)
    applied = []
    for step in range(len(m["zref"]) - H + 1):
        r = s.solve(np.r_[x, u_prev], m["zref"][step:step + H])
        assert r.converged, step
        u = u_prev + np.cumsum(r.u, axis=0)
        expected = direct_qp(m, x, u_prev, step)
        assert within_range(u, expected), (step, np.max(np.abs(u - expected)))
        # The state's tail is the plan's input, one knot later.
        np.testing.assert_allclose(r.x[1:, n:], u, atol=1e-6)
        u_prev = u[0]
        applied.append(u_prev)
        x = m["A"] @ x + m["B"] @ u_prev
        s.shift_warm_start()
    applied = np.array(applied)
    changes = np.diff(np.vstack([np.zeros(M), applied]), axis=0)
    assert np.all(changes <= m["du_max"] + 1e-9) and np.all(changes >= m["du_min"] - 1e-9)
    assert np.all(applied <= m["u_max"] + 1e-9) and np.all(applied >= m["u_min"] - 1e-9)


@pytest.mark.skipif("VESK_CLOSED_LOOP" not in os.environ, reason="no firmware host twin built")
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
