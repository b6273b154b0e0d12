#!/usr/bin/python3
"""Closed loops that drive a problem where its hard state boxes cannot hold,
each step's solve compared with cvxopt's solution of that step's QP.

    PYTHONPATH=<build>/python bench/infeasible.py run SCENARIO OUT.json [--jobs J]
    bench/infeasible.py tables OUT.json...

SCENARIO is suspension (problems/quarter_car.json build), quadrotor (the
built-in problem), cartpole or cartpole-edge (problems/cartpole.json build);
the module on PYTHONPATH must be that build's. run writes every run's steps
and references to OUT.json; tables prints the tables from such files
(bench/infeasible.sh does both).

Runs, each a closed loop warm-started from step to step:
- hard boxes (weight 0), plain and polished;
- soft boxes with weight w, plain and polished; w is WEIGHT_FACTOR times the
  largest multiplier of a state bound that cvxopt reports on the hard run's
  feasible steps, so that on those steps the exact penalty gives the hard
  optimum back;
- for the suspension, plain soft runs at 10 and 100 times that w.
For every step of every run, cvxopt from that step's initial state: the
least relative widening t of the hard state boxes (over their half-ranges)
that admits an input sequence (an LP: t > FEASIBLE_MARGIN means the hard QP
is infeasible); on feasible steps the hard QP's optimum and its state
multipliers; on the soft runs the soft QP's optimum (slack variables).
"""

import argparse
import json
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from cvxopt import matrix, solvers
from scipy.linalg import solve_discrete_are

try:
    import vesk
except ImportError:  # the tables need no module
    vesk = None

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

INF = math.inf
TOLERANCE = 1e-6        # the solver's, plain and polished
MAX_ITERATIONS = 10000
WEIGHT_FACTOR = 2       # w over the largest hard multiplier seen on feasible steps
FEASIBLE_MARGIN = 1e-7  # widening (over half-ranges) below which the hard QP counts feasible


class Scenario:
    """Model, QP and plant of one closed loop."""

    def __init__(self, name, A, B, Q, R, rho, x_min, x_max, u_min, u_max, QT, T, x0, steps,
                 reference, plant, solver_options, note):
        self.name, self.note = name, note
        self.A, self.B = np.asarray(A, float), np.asarray(B, float).reshape(len(A), -1)
        self.n, self.m = self.B.shape
        self.N = vesk.HORIZON
        self.Q, self.R, self.rho = np.asarray(Q, float), np.asarray(R, float), float(rho)
        self.x_min, self.x_max = np.asarray(x_min, float), np.asarray(x_max, float)
        self.u_min, self.u_max = np.asarray(u_min, float), np.asarray(u_max, float)
        self.QT, self.T = np.asarray(QT, float), np.asarray(T, float)
        self.x0, self.steps = np.asarray(x0, float), steps
        self.reference, self.plant = reference, plant
        self.solver_options = solver_options
        self.condense()

    def halfrange(self):
        return (self.u_max - self.u_min) / 2

    def condense(self):
        """x_k = Phi_k x0 + Gamma_k u for k = 1..N-1, with u = [u_0 .. u_{N-2}] in units of
        the input half-range, so that every QP below is of order one."""
        n, m, N = self.n, self.m, self.N
        self.su = self.halfrange()
        finite = np.isfinite(self.x_min) & np.isfinite(self.x_max)
        # A state's scale: its box's half-range, 1 without a box.
        self.sx = np.where(finite, (self.x_max - self.x_min) / 2, 1.0)
        self.bounded = np.flatnonzero(np.isfinite(self.x_min) | np.isfinite(self.x_max))
        Phi = [np.eye(n)]
        for _ in range(N - 1):
            Phi.append(self.A @ Phi[-1])
        self.Phi = np.array(Phi[1:])  # (N-1, n, n): knot 1..N-1
        Gam = np.zeros((N - 1, n, m * (N - 1)))
        Bs = self.B * self.su
        for k in range(1, N):
            for i in range(k):
                Gam[k - 1][:, m * i:m * (i + 1)] = Phi[k - 1 - i] @ Bs
        self.Gam = Gam
        W = [np.diag(self.Q)] * (N - 2) + [self.QT]
        self.W = W
        Rs = np.diag(self.R * self.su**2)
        H = np.kron(np.eye(N - 1), Rs)
        for k in range(N - 1):
            H += Gam[k].T @ W[k] @ Gam[k]
        self.H = 0.5 * (H + H.T)

    def linear(self, x0, xref, uref):
        """The condensed QP's linear term, and the free response Phi_k x0."""
        N = self.N
        free = self.Phi @ x0  # (N-1, n)
        c = -np.concatenate([self.R * self.su * uref[k] for k in range(N - 1)])
        for k in range(N - 1):
            target = np.diag(self.Q) @ xref[k + 1] if k < N - 2 else self.T.T @ xref[N - 1]
            c += self.Gam[k].T @ (self.W[k] @ free[k] - target)
        return c, free

    def rows(self, free):
        """Input and state box rows G v <= h, states over their scale: (G, h, number of
        input rows, [(knot, element, side)] for the state rows)."""
        m, N = self.m, self.N
        G, h, labels = [], [], []
        for k in range(N - 1):
            for a in range(m):
                e = np.zeros(m * (N - 1))
                e[m * k + a] = 1.0
                if np.isfinite(self.u_max[a]):
                    G.append(e), h.append(self.u_max[a] / self.su[a])
                if np.isfinite(self.u_min[a]):
                    G.append(-e), h.append(-self.u_min[a] / self.su[a])
        inputs = len(G)
        for k in range(N - 1):
            for j in self.bounded:
                row = self.Gam[k][j] / self.sx[j]
                if np.isfinite(self.x_max[j]):
                    G.append(row), h.append((self.x_max[j] - free[k][j]) / self.sx[j])
                    labels.append((k + 1, int(j), 1))
                if np.isfinite(self.x_min[j]):
                    G.append(-row), h.append((free[k][j] - self.x_min[j]) / self.sx[j])
                    labels.append((k + 1, int(j), -1))
        return np.array(G), np.array(h), inputs, labels


def options(tight=True):
    solvers.options.update(show_progress=False, maxiters=200,
                           abstol=1e-12 if tight else 1e-9, reltol=1e-12 if tight else 1e-9,
                           feastol=1e-12 if tight else 1e-9)


def refine(H, c, G, h, v, z):
    """The exact solution of the KKT system with the set cvxopt found held, when it
    is optimal (multipliers of the right sign, every row met); else cvxopt's own.
    The set is read from complementarity, or failing that from the rows' slack."""
    slack = h - G @ v
    for active in (np.flatnonzero(z > np.maximum(slack, 1e-14)), np.flatnonzero(slack < 1e-9),
                   np.flatnonzero(slack < 1e-7)):
        Ga = G[active]
        K = np.block([[H, Ga.T], [Ga, np.zeros((len(active), len(active)))]])
        try:
            solution = np.linalg.lstsq(K, np.concatenate([-c, h[active]]), rcond=1e-13)[0]
        except np.linalg.LinAlgError:
            continue
        w, lam = solution[:len(v)], solution[len(v):]
        residual = np.max(np.abs(H @ w + c + Ga.T @ lam)) if len(w) else 0.0
        if (np.all(lam >= -1e-9) and np.all(G @ w <= h + 1e-9)
                and residual <= 1e-9 * max(1.0, np.max(np.abs(c)))):
            zz = np.zeros(len(h))
            zz[active] = np.maximum(lam, 0.0)
            return w, zz, True
    return v, z, False


def widening(sc, free, drop=None):
    """The least t >= 0 such that the state boxes widened by t half-ranges admit an
    input sequence inside the input box (an LP in [v, t]); drop: a state element
    whose box is left out."""
    G, h, inputs, labels = sc.rows(free)
    if drop is not None:
        keep = [r for r in range(len(h)) if r < inputs or labels[r - inputs][1] != drop]
        labels = [l for l in labels if l[1] != drop]
        G, h = G[keep], h[keep]
    if len(labels) == 0:
        return 0.0
    size = G.shape[1]
    Gt = np.zeros((len(h) + 1, size + 1))
    Gt[:len(h), :size] = G
    Gt[inputs:len(h), size] = -1.0
    Gt[len(h), size] = -1.0
    ht = np.concatenate([h, [0.0]])
    c = np.zeros(size + 1)
    c[size] = 1.0
    options()
    result = solvers.lp(matrix(c), matrix(Gt), matrix(ht))
    if result["x"] is None:
        options(tight=False)
        result = solvers.lp(matrix(c), matrix(Gt), matrix(ht))
    return max(0.0, float(result["x"][size]))


def hard_optimum(sc, c, free):
    """First input (physical), the largest state multiplier (cost per unit of the state)
    per element, and whether the KKT refinement held."""
    G, h, inputs, labels = sc.rows(free)
    options()
    result = solvers.qp(matrix(sc.H), matrix(c), matrix(G), matrix(h))
    v, z = np.array(result["x"]).ravel(), np.array(result["z"]).ravel()
    v, z, exact = refine(sc.H, c, G, h, v, z)
    multiplier = np.zeros(sc.n)
    for (k, j, side), value in zip(labels, z[inputs:]):
        multiplier[j] = max(multiplier[j], value / sc.sx[j])
    return (v[:sc.m] * sc.su).tolist(), multiplier.tolist(), exact


def soft_optimum(sc, c, free, weight):
    """First input of the QP with w * dist(x_k[j], box) for the states whose weight is
    positive (a slack per knot and element, in units of the element's scale)."""
    G, h, inputs, labels = sc.rows(free)
    soft = [i for i, (k, j, side) in enumerate(labels) if weight[j] > 0]
    keys = sorted({(k, j) for i, (k, j, side) in enumerate(labels) if weight[j] > 0})
    slot = {key: i for i, key in enumerate(keys)}
    size, extra = G.shape[1], len(keys)
    Gs = np.zeros((len(h) + extra, size + extra))
    Gs[:len(h), :size] = G
    for i in soft:
        k, j, side = labels[i]
        Gs[inputs + i, size + slot[(k, j)]] = -1.0
    Gs[len(h):, size:] = -np.eye(extra)
    hs = np.concatenate([h, np.zeros(extra)])
    Hs = np.zeros((size + extra, size + extra))
    Hs[:size, :size] = sc.H
    cs = np.concatenate([c, [weight[j] * sc.sx[j] for (k, j) in keys]])
    options()
    result = solvers.qp(matrix(Hs), matrix(cs), matrix(Gs), matrix(hs))
    v, z = np.array(result["x"]).ravel(), np.array(result["z"]).ravel()
    v, z, exact = refine(Hs, cs, Gs, hs, v, z)
    return (v[:sc.m] * sc.su).tolist(), exact


SCENARIO = None  # the workers' copy, set before the pool forks


def reference_step(job):
    """Everything cvxopt says about one step: job = (step, x0, weight or None)."""
    i, x0, weight = job
    sc = SCENARIO
    xref, uref = sc.reference(i)
    c, free = sc.linear(np.array(x0), xref, uref)
    out = {"widening": widening(sc, free)}
    out["feasible"] = out["widening"] <= FEASIBLE_MARGIN
    if not out["feasible"]:
        # The boxes without which the step would be feasible: what cannot hold.
        out["cause"] = [int(j) for j in sc.bounded
                        if widening(sc, free, drop=j) <= FEASIBLE_MARGIN]
    if out["feasible"]:
        out["hard_u"], out["multiplier"], out["hard_exact"] = hard_optimum(sc, c, free)
    if weight is not None:
        out["soft_u"], out["soft_exact"] = soft_optimum(sc, c, free, weight)
    return out


def closed_loop(sc, weight=None, polish=False):
    kwargs = dict(x_min=sc.x_min, x_max=sc.x_max, u_min=sc.u_min, u_max=sc.u_max,
                  tolerance=TOLERANCE, max_iterations=MAX_ITERATIONS, polish=polish,
                  **sc.solver_options)
    if weight is not None:
        kwargs["state_bound_weight"] = np.asarray(weight, float)
    solver = vesk.Solver(sc.A, sc.B, sc.Q, sc.R, sc.rho, **kwargs)
    x = sc.x0.copy()
    steps = []
    for i in range(sc.steps):
        xref, uref = sc.reference(i)
        r = solver.solve(x, xref, uref)
        steps.append({"x0": x.tolist(), "code": int(r.code), "status": r.status,
                      "iterations": int(r.iterations), "u": r.command.tolist(),
                      "polished": bool(r.polished), "polish_tries": int(r.polish_work[0]),
                      "rho": float(solver.rho)})
        x = sc.plant(i, x, np.array(r.command))
    return steps


def references(sc, steps, weight, jobs, indices=None):
    indices = range(len(steps)) if indices is None else indices
    work = [(i, s["x0"], weight) for i, s in zip(indices, steps)]
    with ProcessPoolExecutor(jobs) as pool:
        return list(pool.map(reference_step, work, chunksize=8))


# The scenarios ---------------------------------------------------------------


def suspension():
    import quarter_car_problem as car

    p = vesk.problem()
    A, B = p["A"], p["B"]
    E = car.road_input()
    Q, R = p["Q"], p["R"]
    QT = solve_discrete_are(A, B, np.diag(Q), np.diag(R))
    QT = 0.5 * (QT + QT.T)
    height, length, start = 0.05, 0.1, 0.05  # a 5 cm half-cosine bump, 0.1 s, at 50 ms
    dt = p["dt"]

    def road(t):
        s = np.clip((t - start) / length, 0.0, 1.0)
        return 0.5 * height * (1 - np.cos(2 * np.pi * s))

    def plant(i, x, u):
        # The road's mean rate over the step, held like the force.
        rate = (road((i + 1) * dt) - road(i * dt)) / dt
        return A @ x + B @ u + E[:, 0] * rate

    zeros = (np.zeros((vesk.HORIZON, 4)), np.zeros((vesk.HORIZON - 1, 1)))
    return Scenario(
        "suspension", A, B, Q, R, p["rho"], [-0.04, -INF, -0.015, -INF], [0.04, INF, 0.03, INF],
        p["u_min"], p["u_max"], QT, QT, np.zeros(4), 500, lambda i: zeros, plant,
        {"terminal_weight": QT},
        "quarter car, 1 ms, horizon 40; a 5 cm half-cosine bump 0.1 s long from t = 50 ms, "
        "unmodelled; terminal weight: the LQR cost-to-go")


def quadrotor():
    p = vesk.problem()
    cache = p["cache"]
    N, n = vesk.HORIZON, vesk.STATE_DIM
    x0 = p["reference"][0].copy()
    x0[6:9] += 6.0  # every velocity 6 above the reference, beyond the box of 5
    reference = p["reference"]

    def window(i):
        return reference[i:i + N], np.zeros((N - 1, vesk.INPUT_DIM))

    return Scenario(
        "quadrotor", p["A"], p["B"], p["Q"], p["R"], p["rho"], p["x_min"], p["x_max"],
        p["u_min"], p["u_max"], cache.Pinf - p["rho"] * np.eye(n), cache.Pinf, x0, 150, window,
        lambda i, x, u: p["A"] @ x + p["B"] @ u, {"cache": cache},
        "built-in tables, horizon 10; velocities start 6 above the reference (box 5)")


def cartpole(x0=(0.8, 0.5, 0.0, 0.0), name="cartpole"):
    p = vesk.problem()
    cache = p["cache"]
    N, n = vesk.HORIZON, vesk.STATE_DIM
    reference = p["reference"]
    A, B = p["A"], p["B"]

    def window(i):
        return reference[i:i + N], np.zeros((N - 1, 1))

    return Scenario(
        name, A, B, p["Q"], p["R"], p["rho"], p["x_min"], p["x_max"], p["u_min"],
        p["u_max"], cache.Pinf - p["rho"] * np.eye(n), cache.Pinf, np.array(x0, float),
        130, window, lambda i, x, u: A @ x + B @ u, {"cache": cache},
        f"problems/cartpole.json, horizon 25; starts at {x0[0]} m moving out at {x0[1]} m/s "
        f"(the track ends at 0.9 m, the speed limit is 0.5 m/s)")


SCENARIOS = {"suspension": suspension, "quadrotor": quadrotor, "cartpole": cartpole,
             "cartpole-edge": lambda: cartpole((0.9, 0.3, 0.0, 0.0), "cartpole-edge")}


def run():
    global SCENARIO
    arguments = argparse.ArgumentParser(prog="infeasible.py run")
    arguments.add_argument("scenario", choices=sorted(SCENARIOS))
    arguments.add_argument("out")
    arguments.add_argument("--jobs", type=int, default=4)
    options_ = arguments.parse_args(sys.argv[2:])
    sc = SCENARIO = SCENARIOS[options_.scenario]()
    jobs = options_.jobs
    result = {"scenario": sc.name, "note": sc.note, "halfrange": sc.halfrange().tolist(),
              "bounded": sc.bounded.tolist(), "tolerance": TOLERANCE,
              "max_iterations": MAX_ITERATIONS, "feasible_margin": FEASIBLE_MARGIN, "runs": {}}

    def record(name, weight, polish):
        steps = closed_loop(sc, weight, polish)
        refs = references(sc, steps, None if weight is None else list(weight), jobs)
        for s, r in zip(steps, refs):
            s.update(r)
        result["runs"][name] = {"weight": None if weight is None else list(weight),
                                "polish": polish, "steps": steps}
        print(f"{sc.name}: {name} done", file=sys.stderr)

    record("hard", None, False)
    record("hard polished", None, True)
    largest = max(max(s["multiplier"]) for s in result["runs"]["hard"]["steps"] if s["feasible"])
    w = float(f"{WEIGHT_FACTOR * largest:.2g}")
    result["largest_multiplier"] = largest
    result["w"] = w
    try:
        weight = np.where(np.isin(np.arange(sc.n), sc.bounded), w, 0.0)
        vesk.Solver(sc.A, sc.B, sc.Q, sc.R, sc.rho, state_bound_weight=weight,
                    **sc.solver_options)
    except TypeError:
        result["soft"] = "this module has no state_bound_weight"
        print(f"{sc.name}: no soft runs (the module has no state_bound_weight)", file=sys.stderr)
    else:
        # The exact penalty where the hard boxes bind: the soft optimum on the hard run's
        # feasible steps, from cvxopt alone.
        hard = result["runs"]["hard"]["steps"]
        feasible = [i for i, st in enumerate(hard) if st["feasible"]]
        again = references(sc, [hard[i] for i in feasible], list(weight), jobs, [
            i for i in feasible])
        for i, r in zip(feasible, again):
            hard[i]["soft_u_at_w"], hard[i]["soft_exact_at_w"] = r["soft_u"], r["soft_exact"]
        record("soft", weight, False)
        record("soft polished", weight, True)
        if sc.name == "suspension":
            for factor in (10, 100):
                record(f"soft {factor}x", factor * weight, False)
    with open(options_.out, "w") as f:
        json.dump(result, f)


# The tables ------------------------------------------------------------------


def median(values):
    return int(np.median(values)) if len(values) else "-"


def largest(values):
    return max(values) if len(values) else "-"


def error(step, key, halfrange):
    return max(abs(a - b) / h for a, b, h in zip(step["u"], step[key], halfrange))


def hard_rows(result):
    halfrange = result["halfrange"]
    rows = []
    for name in ("hard", "hard polished"):
        run = result["runs"][name]
        steps = run["steps"]
        threshold = 1e-6 if run["polish"] else 1e-4
        infeasible = [s for s in steps if not s["feasible"]]
        proved = [s["iterations"] for s in infeasible if s["code"] == 2]
        false_proofs = sum(1 for s in steps if s["feasible"] and s["code"] == 2)
        last = max((i for i, s in enumerate(steps) if not s["feasible"]), default=-1)
        after = [s for s in steps[last + 1:] if s["feasible"]]
        converge = sum(1 for s in after if s["code"] == 0)
        reach = sum(1 for s in after if s["code"] == 0 and error(s, "hard_u", halfrange)
                    <= threshold)
        feasible = [s for s in steps if s["feasible"]]
        reach_all = sum(1 for s in feasible if s["code"] == 0 and error(s, "hard_u", halfrange)
                        <= threshold)
        rows.append((result["scenario"], "polished" if run["polish"] else "plain", len(steps),
                     len(infeasible), f"{len(proved)}/{len(infeasible)}",
                     sum(1 for s in infeasible if s["code"] == 1), false_proofs,
                     f"{median(proved)}/{largest(proved)}", f"{threshold:.0e}",
                     f"{converge}/{len(after)}", f"{reach}/{len(after)}",
                     f"{reach_all}/{len(feasible)}",
                     f"{np.median([error(s, 'hard_u', halfrange) for s in after]):.1e}/"
                     f"{max(error(s, 'hard_u', halfrange) for s in after):.1e}" if after else "-",
                     f"{median([s['iterations'] for s in after])}/"
                     f"{largest([s['iterations'] for s in after])}"))
    return rows


def soft_rows(result, names):
    halfrange = result["halfrange"]
    rows = []
    for name in names:
        run = result["runs"][name]
        steps = run["steps"]
        w = max(run["weight"])
        threshold = 1e-6 if run["polish"] else 1e-4
        infeasible = [s for s in steps if not s["feasible"]]
        worst = max(error(s, "soft_u", halfrange) for s in steps)
        within = sum(1 for s in steps if error(s, "soft_u", halfrange) <= threshold)
        its = [s["iterations"] for s in steps]
        its_infeasible = [s["iterations"] for s in infeasible]
        polished = sum(1 for s in steps if s["polished"])
        tries = sum(s["polish_tries"] for s in steps)
        budget = sum(1 for s in steps if s["code"] != 0)
        rows.append((result["scenario"], f"{w:.3g}", "polished" if run["polish"] else "plain",
                     len(steps), len(infeasible), f"{worst:.1e}",
                     f"{within}/{len(steps)}", f"{threshold:.0e}",
                     f"{median(its)}/{largest(its)}",
                     f"{median(its_infeasible)}/{largest(its_infeasible)}",
                     f"{polished}/{tries}" if run["polish"] else "-", budget))
    return rows


def penalty_rows(result):
    halfrange = result["halfrange"]
    rows = []
    feasible = [s for s in result["runs"]["hard"]["steps"] if s["feasible"]]
    binding = [s for s in feasible if max(s["multiplier"]) > 0]
    optimum = max(max(abs(a - b) / h for a, b, h in zip(s["soft_u_at_w"], s["hard_u"], halfrange))
                  for s in feasible)
    rows.append((result["scenario"], "hard run (cvxopt only)", f"{result['w']:.3g}",
                 f"{max(max(s['multiplier']) for s in feasible):.3g}",
                 f"{len(binding)}/{len(feasible)}", f"{len(feasible)}/{len(feasible)}",
                 f"{optimum:.1e}", "-"))
    for name in ("soft", "soft polished"):
        run = result["runs"][name]
        feasible = [s for s in run["steps"] if s["feasible"]]
        w = max(run["weight"])
        multiplier = max(max(s["multiplier"]) for s in feasible)
        above = [s for s in feasible if max(s["multiplier"]) < w]
        optimum = max((max(abs(a - b) / h for a, b, h in zip(s["soft_u"], s["hard_u"],
                                                             halfrange)) for s in above),
                      default=0.0)
        solve = max((error(s, "hard_u", halfrange) for s in above), default=0.0)
        binding = sum(1 for s in feasible if max(s["multiplier"]) > 0)
        rows.append((result["scenario"], "soft " + ("polished" if run["polish"] else "plain"),
                     f"{w:.3g}", f"{multiplier:.3g}", f"{binding}/{len(feasible)}",
                     f"{len(above)}/{len(feasible)}", f"{optimum:.1e}", f"{solve:.1e}"))
    return rows


def table(title, header, rows, notes=()):
    widths = [max(len(str(v)) for v in column) for column in zip(header, *rows)]
    print(title)
    for row in [header] + rows:
        print("  ".join(str(v).rjust(w) if i else str(v).ljust(w)
                        for i, (v, w) in enumerate(zip(row, widths))))
    for note in notes:
        print(note)
    print()


def tables():
    results = [json.load(open(path)) for path in sys.argv[2:]]
    print("Scenarios:")
    for r in results:
        hard = r["runs"]["hard"]["steps"]
        causes = {}
        for s in hard:
            if not s["feasible"]:
                key = "+".join(str(j) for j in s["cause"]) or "several"
                causes[key] = causes.get(key, 0) + 1
        widest = max(s["widening"] for s in hard)
        every = [s for run in r["runs"].values() for s in run["steps"]]
        hard_refs = [s["hard_exact"] for s in every if "hard_exact" in s]
        soft_refs = [s["soft_exact"] for s in every if "soft_exact" in s] + [
            s["soft_exact_at_w"] for s in hard if "soft_exact_at_w" in s]
        print(f"  {r['scenario']}: {r['note']}. Hard plain run: infeasible steps by the box "
              f"that cannot hold (state index; several: no single box) "
              f"{dict(sorted(causes.items()))}, widest needed widening {widest:.3f} "
              f"half-ranges. cvxopt optima that failed the exact KKT check (used as cvxopt "
              f"left them): hard {hard_refs.count(False)}/{len(hard_refs)}, soft "
              f"{soft_refs.count(False)}/{len(soft_refs)}.")
    print(f"  tolerance {results[0]['tolerance']:g}, budget {results[0]['max_iterations']} "
          f"iterations; a step is infeasible when its hard boxes must widen by more than "
          f"{results[0]['feasible_margin']:g} of their half-ranges (cvxopt LP)\n")
    rows = [row for r in results for row in hard_rows(r)]
    table("Hard boxes (weight 0)",
          ("scenario", "solve", "steps", "infeasible", "proved", "budget", "false proofs",
           "it to proof med/max", "threshold", "converge after", "reach after", "reach all",
           "err after med/max", "it after med/max"), rows,
          ("  proved: code 2 on the infeasible steps; budget: code 1 there; false proofs: "
           "code 2 on a feasible step;",
           "  after: the feasible steps after the last infeasible one; converge: code 0; reach: "
           "code 0 and first input within the threshold",
           "  (over the input half-range) of cvxopt's hard optimum; reach all: the same over "
           "every feasible step; err: |first input - hard optimum's| over the half-range."))
    soft = [r for r in results if "soft" in r["runs"]]
    if not soft:
        print("No soft runs: the module has no state_bound_weight.")
        return
    print("Weights: w = " + "; ".join(
        f"{r['scenario']} {r['w']:.3g} ({WEIGHT_FACTOR} x {r['largest_multiplier']:.3g})"
        for r in soft)
        + f" -- {WEIGHT_FACTOR} times the largest state-bound multiplier cvxopt reports on "
        "the hard plain run's feasible steps, on every bounded state element.\n")
    rows = [row for r in soft for row in soft_rows(r, ("soft", "soft polished"))]
    table("Soft boxes (weight w), against cvxopt's soft optimum",
          ("scenario", "w", "solve", "steps", "hard-infeasible", "worst err", "within",
           "threshold", "it med/max", "it on hard-infeasible med/max", "polished/tries",
           "not converged"), rows,
          ("  err: |first input - soft optimum's| over the input half-range; within: steps "
           "with err at most the threshold;",))
    rows = [row for r in soft for row in penalty_rows(r)]
    table("Exact penalty on feasible steps (hard QP feasible)",
          ("scenario", "run", "w", "largest hard multiplier", "steps with a bound binding",
           "steps with w above it", "|soft opt - hard opt|", "|solve - hard opt|"), rows,
          ("  the hard run's feasible steps (cvxopt's soft optimum at w there) and the soft "
           "runs' own; differences of first inputs over the input",
           "  half-range, over the steps whose largest hard multiplier lies below w; solve: "
           "the soft run's command."))
    for r in soft:
        sweep = [n for n in ("soft", "soft 10x", "soft 100x") if n in r["runs"]]
        if len(sweep) > 1:
            rows = soft_rows(r, sweep)
            table(f"Iterations against w ({r['scenario']}, plain)",
                  ("scenario", "w", "solve", "steps", "hard-infeasible", "worst err", "within",
                   "threshold", "it med/max", "it on hard-infeasible med/max",
                   "polished/tries", "not converged"), rows)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "run":
        run()
    elif len(sys.argv) > 1 and sys.argv[1] == "tables":
        tables()
    else:
        sys.exit("usage: infeasible.py run SCENARIO OUT.json [--jobs J] | "
                 "infeasible.py tables OUT.json...")
