#!/usr/bin/python3
"""Writes tests/data/<problem>_closed_loop.json: the closed loop of a problem
file under exact MPC, each step's QP solved independently of the library.

At step i the QP is the one the ADMM iteration converges to, with x_0 the
plant state, reference rows i..i+N-1 (N = horizon) and input reference rows
i..i+N-2, the last row standing in for those past the end:
    minimise  sum_{k=0}^{N-2} (1/2 u_k' R u_k - (R uref_k)' u_k)
            + sum_{k=1}^{N-2} (1/2 x_k' Q x_k - (Q xref_k)' x_k)
            + 1/2 x_{N-1}' QT x_{N-1} - (T xref_{N-1})' x_{N-1}
    subject to x_{k+1} = A x_k + B u_k, the input bounds on every u_k and the
    state bounds on x_1..x_{N-1} (x_0 is given: its bounds do not apply),
with QT = P - rho I and T = P, P the DARE solution for diag(Q) + rho I and
diag(R) + rho I (scipy); or, when the file has a terminal_weight, QT = T =
that weight ("lqr": the DARE solution for diag(Q) and diag(R), without rho;
n numbers: a diagonal; n rows: the matrix). The input reference is the
file's input_reference (m numbers for every step, or one row per step),
zero without one.
Given src/problem_data.cpp instead of a problem file, it reads the built-in
tables and uses their stored Pinf as P (horizon 10): the QP of the stored
tables, which the polished solve must reach exactly.
cvxopt's interior point finds the active set; the stored optimum is the exact
solution of the KKT system with that set held at its bounds, accepted only
when every multiplier has the right sign and every other entry lies inside
its box. The plant starts at rest (x = 0), or at --x0, and moves with the
optimal u_0; or, with --states, step i starts at the state of row i of a
vesk_track --csv run (its x0.. columns), whatever that run applied, so that
each of its steps can be compared with its own optimum, disturbed or not.
--input-reference gives a constant input reference in place of
the file's (for the built-in tables, which have none). Each step records the
input reference window it used.

    /usr/bin/python3 tools/closed_loop_reference.py problems/cartpole.json 40 \
        > tests/data/cartpole_closed_loop.json
    /usr/bin/python3 tools/closed_loop_reference.py src/problem_data.cpp 20 \
        > tests/data/builtin_closed_loop.json
    /usr/bin/python3 tools/closed_loop_reference.py problems/dc_motor_servo.json 60 \
        > tests/data/dc_motor_servo_closed_loop.json
    /usr/bin/python3 tools/closed_loop_reference.py problems/dc_motor.json 40 --x0 0.7,0 \
        > tests/data/dc_motor_closed_loop.json
    /usr/bin/python3 tools/closed_loop_reference.py problems/oscillating_masses.json 30 \
        --x0 1,-1,0.5,0,-0.5,1,0,0,0,0,0,0 > tests/data/oscillating_masses_closed_loop.json
    /usr/bin/python3 tools/closed_loop_reference.py src/problem_data.cpp 10 \
        --x0 0,0,1.5,0,0,0,0,0.2666667,0,-5.5,0,0 --input-reference 0.05,0.05,0.05,0.05 \
        > tests/data/builtin_outside_box_closed_loop.json
"""
import argparse
import csv
import json
import re
import sys

import numpy as np
from cvxopt import matrix, solvers
from scipy.linalg import solve_discrete_are

arguments = argparse.ArgumentParser()
arguments.add_argument("path")
arguments.add_argument("steps", type=int)
arguments.add_argument("--x0", help="the plant's start, comma-separated (default: rest)")
arguments.add_argument("--input-reference", help="a constant input reference, comma-separated")
arguments.add_argument("--states", help="a vesk_track --csv file: each step starts at its row's state")
options = arguments.parse_args()

path, steps = options.path, options.steps
if path.endswith(".cpp"):
    text = open(path).read()
    table = {name: np.array([float(v) for v in body.split(",") if v.strip()])
             for name, body in re.findall(r"const VeskScalar (\w+)\[[^\]]*\] = \{(.*?)\};", text,
                                          re.S)}
    n, m = table["Q_data"].size, table["R_data"].size
    problem = {"horizon": 10, "rho": float(re.search(r"rho_value = ([0-9.e+-]+);", text).group(1)),
               "Q": table["Q_data"], "R": table["R_data"],
               "state_min": table["state_min_data"], "state_max": table["state_max_data"],
               "input_min": table["input_min_data"], "input_max": table["input_max_data"]}
    A = table["Adyn_data"].reshape(n, n)
    B = table["Bdyn_data"].reshape(n, m)
    P = table["Pinf_data"].reshape(n, n)
    reference = table["Xref_data"].reshape(-1, n)
else:
    with open(path) as f:
        problem = json.load(f)
    A = np.array(problem["A"], float)
    B = np.array(problem["B"], float)
    n, m = B.shape
    Q0, R0 = np.diag(problem["Q"]), np.diag(problem["R"])
    rho0 = float(problem["rho"])
    P = solve_discrete_are(A, B, Q0 + rho0 * np.eye(n), R0 + rho0 * np.eye(m))
    P = 0.5 * (P + P.T)
    reference = np.array(problem.get("reference", np.zeros((problem["horizon"] + 10, n))), float)
N = problem["horizon"]
rho = float(problem["rho"])
Q = np.diag(problem["Q"])
R = np.diag(problem["R"])
terminal_weight = problem.get("terminal_weight")
if terminal_weight is None:
    QT, T = P - rho * np.eye(n), P
elif terminal_weight == "lqr":
    QT = solve_discrete_are(A, B, Q, R)
    QT = T = 0.5 * (QT + QT.T)
elif np.ndim(terminal_weight) == 1:
    QT = T = np.diag(np.array(terminal_weight, float))
else:
    QT = T = np.array(terminal_weight, float)
if options.input_reference:
    input_reference = np.tile([float(v) for v in options.input_reference.split(",")],
                              (len(reference), 1))
elif "input_reference" in problem and np.ndim(problem["input_reference"]) == 1:
    input_reference = np.tile(np.array(problem["input_reference"], float), (len(reference), 1))
elif "input_reference" in problem:
    input_reference = np.array(problem["input_reference"], float)
else:
    input_reference = np.zeros((len(reference), m))

def box(key, size):
    value = problem[key]
    return np.full(size, float(value)) if np.isscalar(value) else np.array(value, float)


x_min, x_max = box("state_min", n), box("state_max", n)
u_min, u_max = box("input_min", m), box("input_max", m)

# z = [u_0 .. u_{N-2}, x_1 .. x_{N-1}]
nu, nx = m * (N - 1), n * (N - 1)
size = nu + nx


def u_index(k):
    return slice(m * k, m * (k + 1))


def x_index(k):  # k = 1..N-1
    return slice(nu + n * (k - 1), nu + n * k)


def qp(x0, window, input_window):
    H = np.zeros((size, size))
    c = np.zeros(size)
    for k in range(N - 1):
        H[u_index(k), u_index(k)] = R
        c[u_index(k)] = -R @ input_window[k]
    for k in range(1, N - 1):
        H[x_index(k), x_index(k)] = Q
        c[x_index(k)] = -Q @ window[k]
    H[x_index(N - 1), x_index(N - 1)] = QT
    c[x_index(N - 1)] = -T.T @ window[N - 1]
    # Dynamics: x_{k+1} - A x_k - B u_k = 0, with x_0 given.
    E = np.zeros((nx, size))
    e = np.zeros(nx)
    for k in range(N - 1):
        rows = slice(n * k, n * (k + 1))
        E[rows, x_index(k + 1)] = np.eye(n)
        E[rows, u_index(k)] = -B
        if k == 0:
            e[rows] = A @ x0
        else:
            E[rows, x_index(k)] = -A
    lower = np.concatenate([np.tile(u_min, N - 1), np.tile(x_min, N - 1)])
    upper = np.concatenate([np.tile(u_max, N - 1), np.tile(x_max, N - 1)])
    return H, c, E, e, lower, upper


def solve(x0, window, input_window):
    H, c, E, e, lower, upper = qp(x0, window, input_window)
    G = np.vstack([np.eye(size), -np.eye(size)])
    h = np.concatenate([upper, -lower])
    solvers.options.update(show_progress=False, abstol=1e-13, reltol=1e-13, feastol=1e-13,
                           maxiters=200)
    result = solvers.qp(matrix(H), matrix(c), matrix(G), matrix(h), matrix(E), matrix(e))
    z = np.array(result["x"]).ravel()
    # The active set, then the exact KKT solution with it held.
    at_upper = np.abs(z - upper) < 1e-7
    at_lower = np.abs(z - lower) < 1e-7
    active = np.flatnonzero(at_upper | at_lower)
    bound = np.where(at_upper, upper, lower)[active]
    S = np.zeros((len(active), size))
    S[np.arange(len(active)), active] = 1.0
    K = np.block([[H, E.T, S.T],
                  [E, np.zeros((nx, nx)), np.zeros((nx, len(active)))],
                  [S, np.zeros((len(active), nx + len(active)))]])
    solution = np.linalg.solve(K, np.concatenate([-c, e, bound]))
    z = solution[:size]
    multiplier = solution[size + nx:]
    # H z + c + E' lambda + S' nu = 0: nu >= 0 on an upper bound, <= 0 on a lower one.
    signs_ok = np.all(np.where(at_upper[active], multiplier, -multiplier) > 0)
    inactive = np.setdiff1d(np.arange(size), active)
    margin = np.min(np.minimum(z - lower, upper - z)[inactive]) if len(inactive) else np.inf
    assert signs_ok and margin > 0, "the active set from the interior point is not optimal"
    return z, len(active), float(np.min(np.abs(multiplier))) if len(active) else None, margin


x = np.array([float(v) for v in options.x0.split(",")]) if options.x0 else np.zeros(n)
assert x.shape == (n,), "--x0 needs one number per state"
given_states = None
if options.states:

    with open(options.states) as f:
        rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
    given_states = [np.array([float(row[f"x{j}"]) for j in range(n)]) for row in rows]
    steps = min(steps, len(given_states))
records = []
for i in range(steps):
    if given_states is not None:
        x = given_states[i]
    # Rows i.., the last row held past the end of the reference, as vesk_track does.
    rows = np.minimum(np.arange(i, i + N), len(reference) - 1)
    window = reference[rows]
    input_window = input_reference[rows[:-1]]
    try:
        z, active, smallest_multiplier, margin = solve(x, window, input_window)
    except (AssertionError, ValueError, np.linalg.LinAlgError):
        # A run's state may leave the QP infeasible, or with an optimum this
        # method cannot confirm: recorded as unknown, never as a guess.
        if given_states is None:
            raise
        records.append({"step": i, "x0": x.tolist(), "u": None, "x": None})
        continue
    u = [z[u_index(k)].tolist() for k in range(N - 1)]
    xs = [x.tolist()] + [z[x_index(k)].tolist() for k in range(1, N)]
    records.append({"step": i, "x0": x.tolist(), "uref": input_window.tolist(), "u": u, "x": xs,
                    "active_bounds": active,
                    "smallest_multiplier": smallest_multiplier,
                    "min_distance_of_inactive_entries": margin})
    x = A @ x + B @ z[u_index(0)]
json.dump({"problem": path, "horizon": N, "steps": records,
           "method": "cvxopt interior point for the active set, then an exact KKT solve"},
          sys.stdout, indent=1)
print()
