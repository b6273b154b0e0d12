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
