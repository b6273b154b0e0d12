#!/usr/bin/python3
"""The build's problem in a closed loop along its reference, polished, at
several tolerances and budgets, each step compared with cvxopt's solution of
that step's QP: how often each setting gives the exact answer, and what it
costs in iterations.

    PYTHONPATH=<build>/python bench/defaults.py [--steps S] [--jobs J]

Each run starts from the reference's first row, applies the first input of
its solve to the solver's own model, and shifts the warm start. A step
counts as exact when every input of its plan is within 1e-6 of cvxopt's,
relative to the largest of 1 and the input's box half-range, or, where the
optimum is that flat, when the plan keeps the hard boxes to 1e-9 and its cost
is cvxopt's to 1e-12 relative; steps whose QP
has no feasible point are left out of the count, as are those cvxopt gives
up on. With --kicked every state is pushed every tenth step (see kick).
"""

import argparse
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import vesk

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
import test_vesk as t  # noqa: E402  (the independent QP and its helpers)

SETTINGS = [(1e-3, 10000), (1e-4, 10000), (1e-6, 1000), (1e-6, 10000)]


def kick(p, k, rng):
    """Every tenth step a push of 0.15 box half-ranges (1 where unbounded) on
    every state, signs at random: steps on which bounds become active."""
    if k % 10 != 5:
        return 0.0
    half = np.where(p["x_max"] - p["x_min"] < 1e19, (p["x_max"] - p["x_min"]) / 2, 1.0)
    return 0.15 * half * rng.choice([-1.0, 1.0], size=half.shape)


def closed_loop(tolerance, budget, steps, kicked):
    p = vesk.problem()
    rng = np.random.default_rng(7)
    solver = vesk.Solver.from_problem(tolerance=tolerance, max_iterations=budget)
    reference, uref_all = p["reference"], p["input_reference"]
    x = np.array(reference[0], float)
    rows = []
    for k in range(steps):
        xref = vesk.reference_window(reference, k)
        uref = vesk.reference_window(uref_all, k)[:-1]
        start = time.perf_counter()
        r = solver.solve(x, xref, uref)
        seconds = time.perf_counter() - start
        rows.append((x.copy(), xref, uref, r.u.copy(), r.iterations, r.code, r.polished, seconds))
        x = p["A"] @ x + p["B"] @ r.command
        if kicked:
            x = x + kick(p, k, rng)
        solver.shift_warm_start()
    return rows


def exact(row):
    try:
        return exact_or_raise(row)
    except (ArithmeticError, ValueError):  # cvxopt gave up: no verdict
        return None


def exact_or_raise(row):
    p = vesk.problem()
    x0, xref, uref, u, *_ = row
    if not t.has_feasible_point(p["A"], p["B"], x0, p["x_min"], p["x_max"], p["u_min"],
                                p["u_max"]):
        return None
    QN = p.get("terminal_weight")
    P = p["cache"].Pinf
    # The per-stage cache keeps the stationary terminal weight as Pinf - rho I.
    if QN is not None and np.allclose(QN, P - p["rho"] * np.eye(len(P)), rtol=0, atol=1e-12):
        QN = None
    ustar, _, _ = t.qp_optimum(p["A"], p["B"], p["Q"], p["R"], P, p["rho"], x0, xref,
                               p["x_min"], p["x_max"], p["u_min"], p["u_max"], uref=uref, QN=QN,
                               weight=p["state_bound_weight"])
    half = np.where(np.isfinite(p["u_max"] - p["u_min"]) & (p["u_max"] < 1e19),
                    (p["u_max"] - p["u_min"]) / 2, 1.0)
    if np.all(np.abs(u - ustar) <= 1e-6 * np.maximum(1.0, half)):
        return True
    # Where the optimum is flat, other plans have its cost to the last digits:
    # such a plan, inside the boxes, is as exact as the QP allows.
    mine, theirs = cost(p, x0, xref, uref, u), cost(p, x0, xref, uref, ustar)
    return bool(abs(mine - theirs) <= 1e-12 * max(1.0, abs(theirs)) and
                violation(p, x0, u) <= 1e-9)


def rollout(p, x0, u):
    x = [np.asarray(x0, float)]
    for uk in u:
        x.append(p["A"] @ x[-1] + p["B"] @ uk)
    return np.array(x)


def cost(p, x0, xref, uref, u):
    """The QP's cost of plan u (hard boxes; soft elements' penalties added)."""
    x = rollout(p, x0, u)
    QN = p.get("terminal_weight")
    P = p["cache"].Pinf
    QT, T = (P - p["rho"] * np.eye(len(P)), P) if QN is None or np.allclose(
        QN, P - p["rho"] * np.eye(len(P)), rtol=0, atol=1e-12) else (QN, QN)
    c = sum(0.5 * x[k] @ (p["Q"] * x[k]) - (p["Q"] * xref[k]) @ x[k] for k in range(1, len(x) - 1))
    c += sum(0.5 * u[k] @ (p["R"] * u[k]) - (p["R"] * uref[k]) @ u[k] for k in range(len(u)))
    c += 0.5 * x[-1] @ QT @ x[-1] - (T.T @ xref[-1]) @ x[-1]
    w = p["state_bound_weight"]
    outside = np.maximum(x[1:] - p["x_max"], 0) + np.maximum(p["x_min"] - x[1:], 0)
    return c + float(np.sum(outside * w))


def violation(p, x0, u):
    x = rollout(p, x0, u)[1:]
    hard = p["state_bound_weight"] == 0
    return max(0.0, float(np.max(np.maximum(x - p["x_max"], p["x_min"] - x)[:, hard], initial=0)),
               float(np.max(np.maximum(u - p["u_max"], p["u_min"] - u))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=150)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--kicked", action="store_true",
                        help="push every state by 0.15 box half-ranges every tenth step")
    a = parser.parse_args()
    steps = min(a.steps, len(vesk.problem()["reference"]))
    print(f"{vesk.problem()['name']}: {steps} steps, horizon {vesk.HORIZON}"
          f"{', kicked' if a.kicked else ''}")
    print("| tolerance | budget | exact / feasible | polished | iterations median / max | "
          "µs per step median / max |")
    print("|---|---|---|---|---|---|")
    with ProcessPoolExecutor(a.jobs) as pool:
        for tolerance, budget in SETTINGS:
            rows = closed_loop(tolerance, budget, steps, a.kicked)
            verdicts = [v for v in pool.map(exact, rows, chunksize=8) if v is not None]
            iterations = sorted(r[4] for r in rows)
            micro = sorted(r[7] * 1e6 for r in rows)
            polished = sum(1 for r in rows if r[6])
            print(f"| {tolerance:g} | {budget} | {sum(verdicts)} / {len(verdicts)} | "
                  f"{polished} / {len(rows)} | {iterations[len(rows) // 2]} / {iterations[-1]} | "
                  f"{micro[len(rows) // 2]:.0f} / {micro[-1]:.0f} |", flush=True)


if __name__ == "__main__":
    main()
