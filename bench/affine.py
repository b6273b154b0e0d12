#!/usr/bin/python3
"""The affine term: what it costs per iteration, and how close the solves
come to cvxopt's optimum of the QP with the term in its dynamics.

    PYTHONPATH=<build>/python taskset -c 0 bench/affine.py [--seeds 20]

Cost: the build's problem, a fixed number of plain iterations (tolerance 0,
so the test never passes) with no term and with one on every interval,
alternating, best of --repeat; only the ratio means anything on a shared
machine. Accuracy: random stable models of the build's shape with boxes of
+-1 on states and +-0.5 on inputs, a term of 0.3 per interval (different at
each), solved plain to 1e-9 and polished, against cvxopt at 1e-12; those
that HiGHS finds infeasible must be proved so.
"""

import argparse
import os
import sys
import time

import numpy as np

import vesk

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))
import test_vesk as qp  # noqa: E402  (the tests' cvxopt QP, written directly)

N, M, H = vesk.STATE_DIM, vesk.INPUT_DIM, vesk.HORIZON


def cost(repeat, iterations):
    p = vesk.problem()
    s = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], x_min=p["x_min"], x_max=p["x_max"],
                    u_min=p["u_min"], u_max=p["u_max"], tolerance=0.0,
                    max_iterations=iterations, polish=False)
    x0, xref = p["reference"][0], p["reference"][:H]
    term = 1e-3 * np.random.default_rng(0).standard_normal((H - 1, N))
    times = {None: [], "term": []}
    for _ in range(repeat):
        for kind in (None, "term"):
            s.reset()
            start = time.perf_counter()
            s.solve(x0, xref, affine=None if kind is None else term)
            times[kind].append(time.perf_counter() - start)
    plain, with_term = min(times[None]), min(times["term"])
    print(f"{iterations} iterations, {N}x{M}x{H}: no term {plain * 1e6 / iterations:.3f} us per "
          f"iteration, with a term {with_term * 1e6 / iterations:.3f} us "
          f"(ratio {with_term / plain:.3f})")


def feasible(model, x0, affine):
    """Whether some input sequence keeps the boxes: HiGHS on the constraints."""
    from scipy.optimize import linprog
    E, e = qp.dynamics(model[0], model[1], x0, affine)
    lower, upper = qp.stacked_bounds(-1.0, 1.0, -0.5, 0.5)
    return linprog(np.zeros(E.shape[1]), A_eq=E, b_eq=e, bounds=list(zip(lower, upper)),
                   method="highs").status != 2


def accuracy(seeds):
    worst = {False: 0.0, True: 0.0}
    polished = infeasible = proved = 0
    for seed in range(seeds):
        model = qp.gentle_model(seed)
        rng = np.random.default_rng(100 + seed)
        affine = 0.3 * rng.standard_normal((H - 1, N))
        x0 = 0.5 * rng.uniform(-1, 1, N)
        xref = np.tile(rng.uniform(-1.5, 1.5, N), (H, 1))
        if not feasible(model, x0, affine):
            # No optimum to compare with: the solves must say so.
            infeasible += 1
            for polish in (False, True):
                s = vesk.Solver(*model, 2.0, x_min=-1.0, x_max=1.0, u_min=-0.5, u_max=0.5,
                                tolerance=1e-9, max_iterations=200000, polish=polish)
                proved += int(s.solve(x0, xref, affine=affine).status == "infeasible")
            continue
        c = vesk.compute_cache(*model, 2.0)
        u, x, active = qp.qp_optimum(*model, c.Pinf, 2.0, x0, xref, -1.0, 1.0, -0.5, 0.5,
                                     affine=affine)
        span = max(np.ptp(u), 1.0)
        for polish in (False, True):
            s = vesk.Solver(*model, 2.0, x_min=-1.0, x_max=1.0, u_min=-0.5, u_max=0.5,
                            tolerance=1e-9, max_iterations=200000, polish=polish)
            r = s.solve(x0, xref, affine=affine)
            polished += int(r.polished)
            worst[polish] = max(worst[polish], np.max(np.abs(r.u - u)) / span)
    print(f"{seeds} random problems: {infeasible} infeasible (HiGHS), proved so by "
          f"{proved} of {2 * infeasible} solves; of the others {polished} polished, worst "
          f"|u - u_cvxopt| / range plain {worst[False]:.1e}, polished {worst[True]:.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--iterations", type=int, default=2000)
    args = parser.parse_args()
    cost(args.repeat, args.iterations)
    accuracy(args.seeds)


if __name__ == "__main__":
    main()
