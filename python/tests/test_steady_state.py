"""Solver.steady_state against the same small QP written out for cvxopt, on
random models of this build's shape, with boxes that bind and boxes that
do not; and its refusals."""

import numpy as np
import pytest

import vesk

N, M = vesk.STATE_DIM, vesk.INPUT_DIM
FLOAT = vesk.SCALAR == "float"


def model(seed):
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((N, N))
    A *= 0.8 / max(np.max(np.abs(np.linalg.eigvals(A))), 1e-9)  # I - A invertible
    B = rng.standard_normal((N, M))
    return A, B


def independent(A, B, y, u_t, w, v, c, lo_x, hi_x, lo_u, hi_u):
    """min 1/2 sum w (x - y)^2 + 1/2 sum v (u - u_t)^2, (A - I) x + B u = -c, boxes."""
    from cvxopt import matrix, solvers
    P = np.diag(np.concatenate([w, v]))
    q = -np.concatenate([w * y, v * u_t])
    E = np.hstack([A - np.eye(N), B])
    G = np.vstack([np.eye(N + M), -np.eye(N + M)])
    h = np.concatenate([hi_x, hi_u, -lo_x, -lo_u])
    solvers.options.update(show_progress=False, abstol=1e-13, reltol=1e-13, feastol=1e-13)
    z = np.array(solvers.qp(matrix(P), matrix(q), matrix(G), matrix(h), matrix(E),
                            matrix(-c))["x"]).ravel()
    return z[:N], z[N:]


@pytest.mark.parametrize("seed,binding", [(1, False), (2, True), (3, True), (4, False)])
def test_the_steady_state_is_the_small_qps_optimum(seed, binding):
    A, B = model(seed)
    rng = np.random.default_rng(100 + seed)
    y = rng.uniform(-1, 1, N)
    u_t = rng.uniform(-0.5, 0.5, M)
    w = rng.uniform(0.5, 2.0, N)
    v = rng.uniform(0.01, 0.1, M)
    c = 0.1 * rng.standard_normal(N)
    # Binding: input boxes of half the unconstrained optimum's inputs (some
    # steady state always fits: the states follow the inputs); else twice.
    x_free, u_free = independent(A, B, y, u_t, w, v, c, np.full(N, -1e6), np.full(N, 1e6),
                                 np.full(M, -1e6), np.full(M, 1e6))
    scale = 0.5 if binding else 2.0
    x_box = np.full(N, 1e3) if binding else scale * np.abs(x_free) + 1e-3
    u_box = scale * np.abs(u_free) + 1e-3
    s = vesk.Solver(A, B, Q=np.ones(N), R=np.ones(M), horizon=vesk.HORIZON, x_min=-x_box,
                    x_max=x_box, u_min=-u_box, u_max=u_box)
    x_ss, u_ss = s.steady_state(y, weight=w, u=u_t, input_weight=v, affine=c)
    x_ref, u_ref = independent(A, B, y, u_t, w, v, c, -x_box, x_box, -u_box, u_box)
    atol = 1e-4 if FLOAT else 1e-7
    np.testing.assert_allclose(x_ss, x_ref, atol=atol)
    np.testing.assert_allclose(u_ss, u_ref, atol=atol)
    np.testing.assert_allclose(A @ x_ss + B @ u_ss + c, x_ss, atol=10 * atol)
    held = np.sum(np.isclose(np.abs(np.concatenate([x_ref, u_ref])),
                             np.concatenate([x_box, u_box]), atol=1e-6))
    assert (held > 0) == binding


def test_steady_state_refusals_and_misuse():
    A, B = model(5)
    s = vesk.Solver(A, B, Q=np.ones(N), R=np.ones(M), horizon=vesk.HORIZON)
    with pytest.raises(vesk.Error):
        s.steady_state(np.full(N, np.nan))
    with pytest.raises(vesk.Error):
        s.steady_state(np.zeros(N), weight=-1.0)
    with pytest.raises(ValueError, match="state target"):
        s.steady_state(np.zeros(max(N - 1, 1)) if N > 1 else np.zeros(2))
    with pytest.raises(ValueError, match="C must have shape"):
        s.steady_state(np.zeros(1), C=np.zeros((2, N)))


def plant_shape():
    """The build's shape as the user writes a model: without the previous
    input a rate-limited build adds to the state."""
    return (N - M, M) if vesk.RATE_LIMITED else (N, M)


def solver_of(A, B, shape, boxes):
    """The Solver whose steady_state vesk.steady_state should be: the
    build's for its shape, one built on demand for another."""
    n, m = A.shape[0], B.shape[1]
    if shape == "build" and vesk.RATE_LIMITED:
        return vesk.Solver(A, B, np.ones(n), np.ones(m), rate_weight=1.0, **boxes)
    horizon = vesk.HORIZON if shape == "build" else 2
    return vesk.Solver(A, B, np.ones(n), np.ones(m), horizon=horizon, **boxes)


@pytest.mark.parametrize("shape,seed,output", [("build", 6, False), ("build", 7, True),
                                               ((3, 2), 8, True)])
def test_the_module_level_steady_state_is_the_solvers(shape, seed, output):
    """vesk.steady_state builds the solver of the arrays' shape and gives its
    answer to the bit; that answer is the small QP's optimum (cvxopt)."""
    n, m = plant_shape() if shape == "build" else shape
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((n, n))
    A *= 0.8 / max(np.max(np.abs(np.linalg.eigvals(A))), 1e-9)
    B = rng.standard_normal((n, m))
    C = rng.standard_normal((1, n)) if output else np.eye(n)
    y = rng.uniform(-1, 1, C.shape[0])
    w = rng.uniform(0.5, 2.0, C.shape[0])
    v = rng.uniform(0.01, 0.1, m)
    u_t = rng.uniform(-0.5, 0.5, m)
    c = 0.1 * rng.standard_normal(n)
    boxes = dict(x_min=-np.full(n, 50.0), x_max=np.full(n, 50.0), u_min=-np.full(m, 0.3),
                 u_max=np.full(m, 0.3))
    target = dict(C=C if output else None, weight=w, u=u_t, input_weight=v, affine=c)
    x_ss, u_ss = vesk.steady_state(A, B, y, **target, **boxes)
    x_s, u_s = solver_of(A, B, shape, boxes).steady_state(y, **target)
    np.testing.assert_array_equal(x_ss, x_s)
    np.testing.assert_array_equal(u_ss, u_s)
    if FLOAT:
        return
    # The QP in x and u written out: output misses weighed through C.
    from cvxopt import matrix, solvers
    P = np.zeros((n + m, n + m))
    P[:n, :n] = C.T @ np.diag(w) @ C
    P[n:, n:] = np.diag(v)
    q = -np.concatenate([C.T @ (w * y), v * u_t])
    E = np.hstack([A - np.eye(n), B])
    hi = np.concatenate([boxes["x_max"], boxes["u_max"]])
    lo = np.concatenate([boxes["x_min"], boxes["u_min"]])
    G = np.vstack([np.eye(n + m), -np.eye(n + m)])
    solvers.options.update(show_progress=False, abstol=1e-13, reltol=1e-13, feastol=1e-13)
    z = np.array(solvers.qp(matrix(P), matrix(q), matrix(G), matrix(np.concatenate([hi, -lo])),
                            matrix(E), matrix(-c))["x"]).ravel()
    np.testing.assert_allclose(np.concatenate([x_ss, u_ss]), z, atol=1e-7)


def test_the_module_level_steady_state_refuses_a_model_of_no_shape():
    with pytest.raises(ValueError, match="A must be a square"):
        vesk.steady_state(np.zeros((2, 3)), np.zeros((2, 1)), np.zeros(2))
    with pytest.raises(ValueError, match="B must have shape"):
        vesk.steady_state(np.eye(2), np.zeros((3, 1)), np.zeros(2))
