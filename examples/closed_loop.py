#!/usr/bin/python3
"""The build's problem in closed loop from Python, warm-started from step to
step, from rest: a short summary, the run as CSV and its plot, drawn by
tools/plot_track.py as for vesk_track's CSV.

    PYTHONPATH=build-py/python examples/closed_loop.py [closed_loop.png]

The CSV goes beside the picture (closed_loop.csv).
"""

import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import numpy as np

import vesk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import plot_track  # noqa: E402

png = sys.argv[1] if len(sys.argv) > 1 else "closed_loop.png"
# With input-rate limits, the solver's own tables: z = [x; u_prev], input du.
p = vesk.problem()
p = p.get("augmented", p)
N, H = vesk.STATE_DIM, vesk.HORIZON
solver = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                     x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-3,
                     max_iterations=2000, state_bound_weight=p["state_bound_weight"])
reference, input_reference = p["reference"], p["input_reference"]
steps = len(reference)  # the whole reference; the windows past its end hold the last row
x = np.zeros(N)  # from rest, where the input bounds bind
states, inputs, iterations, converged, micros, infeasible = [], [], [], [], [], 0
for i in range(steps):
    start = time.perf_counter()
    r = solver.solve(x, vesk.reference_window(reference, i),
                     vesk.reference_window(input_reference, i)[:-1])
    micros.append(1e6 * (time.perf_counter() - start))
    states.append(x)
    u = r.command  # inside the input bounds, converged or not
    inputs.append(u)
    iterations.append(r.iterations)
    converged.append(r.converged)
    infeasible += r.status == "infeasible"  # no input keeps the hard state bounds
    x = p["A"] @ x + p["B"] @ u
states, inputs = np.array(states), np.array(inputs)

error = states - reference[:steps]
cost = float(np.sum(error**2 * p["Q"]) + np.sum((inputs - input_reference[:steps])**2 * p["R"]))
print(f"{p['name']}: {steps} steps from rest, {vesk.SCALAR}")
print(f"steps converged: {sum(converged)} of {steps}")
if infeasible:
    print(f"steps proved infeasible: {infeasible}")
print(f"iterations: median {int(np.median(iterations))}, worst {max(iterations)}")
print(f"solve call: median {np.median(micros):.1f} us, worst {max(micros):.1f} us")
print(f"tracking cost {cost:.4f}, final error {np.linalg.norm(error[-1]):.4f}")

run = {
    "problem": p["name"], "name": p["title"], "dt": p["dt"], "state_names": p["state_names"],
    "input_names": p["input_names"], "step": np.arange(steps), "iterations": iterations,
    "converged": converged, "x": states, "u": inputs, "xref": reference[:steps],
    "uref": input_reference[:steps],
    "x_min": np.tile(p["x_min"], (steps, 1)), "x_max": np.tile(p["x_max"], (steps, 1)),
    "u_min": np.tile(p["u_min"], (steps, 1)), "u_max": np.tile(p["u_max"], (steps, 1)),
}
csv = os.path.splitext(png)[0] + ".csv"
plot_track.write_run(csv, run)
plot_track.figure(plot_track.read_run(csv)).savefig(png, dpi=90)
print(f"wrote {csv} and {png}")
