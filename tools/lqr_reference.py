#!/usr/bin/python3
"""Writes tests/data/lqr_cases.json: LQR caches computed independently of the
library, with scipy's Schur-method DARE solver, for models of several shapes.

Each case holds A, B, Q, R (diagonals), rho and the cache: Pinf solves
P = M + A'PA - A'PB (N + B'PB)^-1 B'PA with M = diag(Q) + rho I and
N = diag(R) + rho I; Quu_inv = (N + B'PB)^-1, Kinf = Quu_inv B'PA and
AmBKt = (A - B Kinf)'. Each case also records the closed loop's spectral
radius and the relative residual of scipy's P (the test's tolerances rest on
it). A build runs the cases of its own dimensions.

    /usr/bin/python3 tools/lqr_reference.py > tests/data/lqr_cases.json
"""
import json

import numpy as np
from scipy.linalg import solve_discrete_are


def cache(A, B, Q, R, rho):
    M = np.diag(np.asarray(Q, float) + rho)
    N = np.diag(np.asarray(R, float) + rho)
    P = solve_discrete_are(A, B, M, N)
    P = 0.5 * (P + P.T)
    Quu_inv = np.linalg.inv(N + B.T @ P @ B)
    K = Quu_inv @ B.T @ P @ A
    residual = M + A.T @ P @ (A - B @ K) - P
    return {
        "Pinf": P.tolist(), "Kinf": K.tolist(), "Quu_inv": Quu_inv.tolist(),
        "AmBKt": (A - B @ K).T.tolist(),
        "spectral_radius": float(max(abs(np.linalg.eigvals(A - B @ K)))),
        "open_loop_spectral_radius": float(max(abs(np.linalg.eigvals(A)))),
        "reference_relative_residual": float(abs(residual).max() / abs(P).max()),
    }


def problem(path):
    with open(path) as f:
        p = json.load(f)
    return np.array(p["A"], float), np.array(p["B"], float), p["Q"], p["R"]


def random_model(n, m, seed, growth):
    """A random model whose largest open-loop eigenvalue has modulus `growth`."""
    rng = np.random.default_rng(seed)
    A = rng.uniform(-1, 1, (n, n))
    A *= growth / max(abs(np.linalg.eigvals(A)))
    B = rng.uniform(-1, 1, (n, m))
    Q = rng.uniform(0.5, 20, n).round(3).tolist()
    R = rng.uniform(0.1, 5, m).round(3).tolist()
    return A, B, Q, R


models = [("quadrotor", *problem("problems/quadrotor.json")),
          ("cartpole", *problem("problems/cartpole.json")),
          ("random 12x4 unstable", *random_model(12, 4, 1, 1.3)),
          ("random 4x1 unstable", *random_model(4, 1, 2, 1.15)),
          ("random 5x3 unstable", *random_model(5, 3, 3, 1.2)),
          ("random 5x3 stable", *random_model(5, 3, 4, 0.7)),
          ("scalar unstable", np.array([[1.5]]), np.array([[0.5]]), [1.0], [1.0])]
cases = []
for name, A, B, Q, R in models:
    for rho in (0.1, 5.0, 500.0):
        case = {"name": f"{name}, rho {rho:g}", "A": A.tolist(), "B": B.tolist(),
                "Q": Q, "R": R, "rho": rho}
        case.update(cache(A, B, Q, R, rho))
        cases.append(case)
print(json.dumps({"cases": cases}, indent=1))
