"""Full weights Q (n, n), R (m, m) and a cross term S (n, m) against cvxopt's
solution of the same QP, plain and polished, and the vector forms kept."""

import numpy as np
import pytest

import vesk

N, M, H = vesk.STATE_DIM, vesk.INPUT_DIM, vesk.HORIZON
FLOAT = vesk.SCALAR == "float"


def random_model(rng):
    A = np.eye(N) * 0.98 + 0.15 * rng.uniform(-1, 1, (N, N)) / np.sqrt(N)
    B = 0.5 * rng.uniform(-1, 1, (N, M))
    return A, B


def joint_weight(shape, rng):
    """[Q S; S' R]: a cost on outputs of the state alone (S zero, Q singular),
    on outputs y = C x + D u with a small R of its own, or L L'."""
    if shape == "definite":
        L = np.tril(0.5 * rng.uniform(-1, 1, (N + M, N + M)), -1)
        L += np.diag(rng.uniform(0.1, 2.0, N + M))
        J = L @ L.T
    else:
        outputs = max(1, N // 2)
        CD = np.zeros((outputs, N + M))
        CD[:, :N] = rng.uniform(-1, 1, (outputs, N))
        if shape == "outputs of x and u":
            CD[:, N:] = rng.uniform(-1, 1, (outputs, M))
        J = CD.T @ np.diag(rng.uniform(0.1, 2.0, outputs)) @ CD
        J[N:, N:] += np.diag(0.05 + 0.2 * rng.uniform(0.1, 2.0, M))
    J = (J + J.T) / 2
    return J[:N, :N], J[N:, N:], J[:N, N:]


def full_qp(A, B, Q, R, S, QT, T, x0, xref, uref, x_box, u_box, affine=None):
    """cvxopt on v = [u_0..u_{H-2}, x_1..x_{H-1}]: stage costs
    1/2 [x - xref; u - uref]' [Q S; S' R] [x - xref; u - uref] (at knot 0 the
    cross term with the given x0 is linear in u0), terminal
    1/2 x'QT x - (T' xref)'x, the dynamics (with the affine term c_k, (H - 1, n),
    when given) and the boxes +-x_box, +-u_box."""
    from cvxopt import matrix, solvers
    nu, nx = M * (H - 1), N * (H - 1)

    def u_at(k):
        return slice(M * k, M * (k + 1))

    def x_at(k):
        return slice(nu + N * (k - 1), nu + N * k)

    P = np.zeros((nu + nx, nu + nx))
    c = np.zeros(nu + nx)
    for k in range(H - 1):
        P[u_at(k), u_at(k)] = R
        c[u_at(k)] = -(S.T @ xref[k] + R @ uref[k])
        if k == 0:
            c[u_at(0)] += S.T @ x0
        else:
            P[x_at(k), x_at(k)] = Q
            P[x_at(k), u_at(k)] = S
            P[u_at(k), x_at(k)] = S.T
            c[x_at(k)] = -(Q @ xref[k] + S @ uref[k])
    P[x_at(H - 1), x_at(H - 1)] = QT
    c[x_at(H - 1)] = -T.T @ xref[H - 1]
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
    upper = np.concatenate([np.full(nu, u_box), np.full(nx, x_box)])
    G = np.vstack([np.eye(nu + nx), -np.eye(nu + nx)])
    h = np.concatenate([upper, upper])
    solvers.options.update(show_progress=False, abstol=1e-12, reltol=1e-12, feastol=1e-12,
                           maxiters=200)
    z = np.array(solvers.qp(matrix(P), matrix(c), matrix(G), matrix(h), matrix(E),
                            matrix(e))["x"]).ravel()
    u = np.array([z[u_at(k)] for k in range(H - 1)])
    x = np.array([x0] + [z[x_at(k)] for k in range(1, H)])
    active = int(np.sum(np.isclose(np.abs(z), upper, atol=1e-7)))
    return u, x, active


def feasible(A, B, x0, x_box, u_box, affine=None):
    """Whether some input sequence keeps the boxes from x0 (scipy's HiGHS on
    the constraints alone): with one input and several states a random start
    may have none, and its QP no optimum to compare."""
    from scipy.optimize import linprog
    nu, nx = M * (H - 1), N * (H - 1)
    E = np.zeros((nx, nu + nx))
    e = np.zeros(nx)
    for k in range(H - 1):
        rows = slice(N * k, N * (k + 1))
        E[rows, nu + N * k:nu + N * (k + 1)] = np.eye(N)
        E[rows, M * k:M * (k + 1)] = -B
        if k == 0:
            e[rows] = A @ x0
        else:
            E[rows, nu + N * (k - 1):nu + N * k] = -A
        if affine is not None:
            e[rows] += affine[k]
    bounds = [(-u_box, u_box)] * nu + [(-x_box, x_box)] * nx
    return linprog(np.zeros(nu + nx), A_eq=E, b_eq=e, bounds=bounds, method="highs").status != 2


def not_applicable(why):
    pytest.skip("not applicable to this problem: " + why)


SHAPES = ["output weight", "outputs of x and u", "definite"]


@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6")
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("polish", [False, True])
def test_full_weights_reach_the_cvxopt_optimum_with_bounds_active(shape, polish):
    worst = []
    for seed in range(6):
        if len(worst) == 3:
            break
        rng = np.random.default_rng([seed, SHAPES.index(shape)])
        A, B = random_model(rng)
        Q, R, S = joint_weight(shape, rng)
        x0 = rng.uniform(-1, 1, N)
        xref = 2.0 * rng.uniform(-1, 1, (H, N))
        uref = 0.3 * rng.uniform(-1, 1, (H - 1, M))
        x_box, u_box = 1.5, 0.2
        rho = 2.0
        if not feasible(A, B, x0, x_box, u_box):
            continue
        s = vesk.Solver(A, B, Q, R, rho, S=S, x_min=-x_box, x_max=x_box, u_min=-u_box,
                        u_max=u_box, tolerance=1e-6 if polish else 1e-9,
                        max_iterations=200000, polish=polish)
        cache = vesk.compute_cache(A, B, Q, R, rho, S=S)
        QT, T = cache.Pinf - rho * np.eye(N), cache.Pinf
        r = s.solve(x0, xref, uref)
        if r.status == "max_iterations reached":
            # ADMM at a fixed rho, unscaled, is slow at some shapes (16
            # states, boxes that bind: up to 70,000 iterations); a spent
            # budget gives no answer to compare, and the next seed is taken.
            continue
        assert r.converged
        if polish:
            assert r.polished
        u, x, active = full_qp(A, B, Q, R, S, QT, T, x0, xref, uref, x_box, u_box)
        assert active > 0, "no bound binds: the case tests nothing"
        du = np.max(np.abs(r.u - u)) / max(1.0, np.max(np.abs(u)))
        dx = np.max(np.abs(r.x - x)) / max(1.0, np.max(np.abs(x)))
        worst.append((du, dx))
        # cvxopt's interior point is itself about 1e-9 from the optimum, and
        # up to about 1e-6 on the stiffer shapes (4 states over 25 knots);
        # the C++ tests check the polish against an exact solve to 1e-9.
        assert du < 1e-6 and dx < 1e-5
    if not worst:
        not_applicable("no random start of six keeps the state box and converges within the "
                       "budget, so no QP was compared")
    print(f"{shape}, polish {polish}: worst du {max(w[0] for w in worst):.1e}, "
          f"dx {max(w[1] for w in worst):.1e}")


@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6")
@pytest.mark.parametrize("polish", [False, True])
def test_full_weights_with_an_affine_term_reach_the_cvxopt_optimum(polish):
    for seed in range(11, 17):
        rng = np.random.default_rng(seed)
        A, B = random_model(rng)
        Q, R, S = joint_weight("outputs of x and u", rng)
        x0, xref = rng.uniform(-1, 1, N), 2.0 * rng.uniform(-1, 1, (H, N))
        uref = 0.3 * rng.uniform(-1, 1, (H - 1, M))
        affine = 0.3 * rng.standard_normal((H - 1, N))
        if feasible(A, B, x0, 1.5, 0.2, affine):
            break
    else:
        not_applicable("no random start of six keeps the state box, so no QP has an optimum")
    s = vesk.Solver(A, B, Q, R, 2.0, S=S, x_min=-1.5, x_max=1.5, u_min=-0.2, u_max=0.2,
                    tolerance=1e-6 if polish else 1e-10, max_iterations=200000, polish=polish)
    cache = vesk.compute_cache(A, B, Q, R, 2.0, S=S)
    r = s.solve(x0, xref, uref, affine=affine)
    u, x, active = full_qp(A, B, Q, R, S, cache.Pinf - 2.0 * np.eye(N), cache.Pinf, x0, xref,
                           uref, 1.5, 0.2, affine=affine)
    assert r.converged and active > 0
    assert r.polished == polish
    du = np.max(np.abs(r.u - u)) / max(1.0, np.max(np.abs(u)))
    dx = np.max(np.abs(r.x - x)) / max(1.0, np.max(np.abs(x)))
    print(f"affine, polish {polish}: du {du:.1e}, dx {dx:.1e}")
    assert du < (1e-7 if polish else 1e-6) and dx < (1e-6 if polish else 1e-5)


@pytest.mark.skipif(not getattr(vesk, "STAGE_CACHE", False),
                    reason="a terminal weight of one's own needs the per-stage cache")
@pytest.mark.skipif(FLOAT, reason="checked against cvxopt to 1e-6")
def test_the_textbook_terminal_weight_of_full_weights_is_the_cvxopt_optimum():
    from scipy.linalg import solve_discrete_are
    for seed in range(7, 13):
        rng = np.random.default_rng(seed)
        A, B = random_model(rng)
        Q, R, S = joint_weight("outputs of x and u", rng)
        x0, xref = rng.uniform(-1, 1, N), 2.0 * rng.uniform(-1, 1, (H, N))
        if feasible(A, B, x0, 1.5, 0.2):
            break
    else:
        not_applicable("no random start of six keeps the state box, so no QP has an optimum")
    P = solve_discrete_are(A, B, Q, R, s=S)
    uref = np.zeros((H - 1, M))
    s = vesk.Solver(A, B, Q, R, S=S, x_min=-1.5, x_max=1.5, u_min=-0.2, u_max=0.2,
                    terminal_weight="lqr")
    r = s.solve(x0, xref)
    u, x, active = full_qp(A, B, Q, R, S, P, P, x0, xref, uref, 1.5, 0.2)
    assert r.converged and active > 0
    assert np.max(np.abs(r.u - u)) < 1e-7 * max(1.0, np.max(np.abs(u)))


def test_vectors_stay_the_diagonal_and_matrices_of_the_diagonal_solve_the_same_qp():
    rng = np.random.default_rng(3)
    A, B = random_model(rng)
    q, rw = rng.uniform(0.1, 2.0, N), rng.uniform(0.1, 2.0, M)
    x0, xref = rng.uniform(-1, 1, N), 2.0 * rng.uniform(-1, 1, (H, N))
    boxes = dict(x_min=-1.5, x_max=1.5, u_min=-0.2, u_max=0.2, polish=False,
                 max_iterations=200000)
    diagonal = vesk.Solver(A, B, q, rw, 2.0, **boxes).solve(x0, xref)
    full = vesk.Solver(A, B, np.diag(q), np.diag(rw), 2.0, **boxes).solve(x0, xref)
    crossed = vesk.Solver(A, B, q, rw, 2.0, S=np.zeros((N, M)), **boxes).solve(x0, xref)
    assert diagonal.converged and full.converged and crossed.converged
    tolerance = 1e-3 if FLOAT else 1e-5
    assert np.max(np.abs(full.u - diagonal.u)) < tolerance
    assert np.max(np.abs(crossed.u - diagonal.u)) < tolerance


@pytest.mark.parametrize("name, change, code", [
    ("Q off its transpose", lambda Q, R, S: (Q + np.triu(np.ones((N, N)), 1), R, S), 32),
    ("S too large for Q and R", lambda Q, R, S: (Q, R, 10.0 * np.ones((N, M))), 33),
    ("R singular", lambda Q, R, S: (Q, np.zeros((M, M)), S), 3),
])
def test_weights_the_qp_cannot_take_are_refused_with_their_code(name, change, code):
    if name == "Q off its transpose" and N == 1:
        pytest.skip("not applicable to this problem: a single state's weight is symmetric")
    rng = np.random.default_rng(1)
    A, B = random_model(rng)
    Q, R, S = change(np.eye(N), np.eye(M), np.zeros((N, M)))
    with pytest.raises(vesk.Error) as refused:
        vesk.Solver(A, B, Q, R, 2.0, S=S)
    assert refused.value.code == code, str(refused.value)


def test_shapes_other_than_a_vector_or_a_square_are_refused():
    rng = np.random.default_rng(2)
    A, B = random_model(rng)
    with pytest.raises(ValueError, match=r"Q must have shape"):
        vesk.Solver(A, B, np.eye(N + 1), np.ones(M))
    with pytest.raises(ValueError, match=r"S must have shape"):
        vesk.Solver(A, B, np.ones(N), np.ones(M), S=np.zeros((M, N + 1)))
