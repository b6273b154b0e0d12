#!/usr/bin/python3
"""The build's problem in closed loop from Python, warm-started from step to
step: a plot of positions against the reference and of the inputs with their
bounds, and a short summary.

    PYTHONPATH=build-py/python examples/closed_loop.py [closed_loop.png]
"""

import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import vesk

png = sys.argv[1] if len(sys.argv) > 1 else "closed_loop.png"
p = vesk.problem()
N, H = vesk.STATE_DIM, vesk.HORIZON
solver = vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                     x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-3,
                     max_iterations=2000)
reference = p["reference"]
steps = len(reference) - H + 1
x = np.zeros(N)  # from rest, where the input bounds bind
states, inputs, iterations, micros = [], [], [], []
for i in range(steps):
    start = time.perf_counter()
    r = solver.solve(x, reference[i:i + H])
    micros.append(1e6 * (time.perf_counter() - start))
    states.append(x)
    u = r.command  # inside the input bounds, converged or not
    inputs.append(u)
    iterations.append(r.iterations)
    x = p["A"] @ x + p["B"] @ u
states, inputs = np.array(states), np.array(inputs)

error = states - reference[:steps]
cost = float(np.sum(error**2 * p["Q"]) + np.sum(inputs**2 * p["R"]))
print(f"{p['name']}: {steps} steps from rest, {vesk.SCALAR}")
print(f"iterations: median {int(np.median(iterations))}, worst {max(iterations)}")
print(f"solve call: median {np.median(micros):.1f} us, worst {max(micros):.1f} us")
print(f"tracking cost {cost:.4f}, final error {np.linalg.norm(error[-1]):.4f}")

figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 7), sharex=True)
shown = range(min(3, N))
for k in shown:
    line, = top.plot(states[:, k], label=f"x{k}")
    top.plot(reference[:steps, k], "--", color=line.get_color(), label=f"reference {k}")
top.set_ylabel("position")
top.legend(ncol=2, fontsize="small")
top.grid(True)
for a in range(inputs.shape[1]):
    bottom.plot(inputs[:, a], label=f"u{a}")
bottom.axhline(p["u_max"].max(), color="k", linestyle=":", label="bounds")
bottom.axhline(p["u_min"].min(), color="k", linestyle=":")
bottom.set_xlabel("step")
bottom.set_ylabel("input")
bottom.legend(ncol=3, fontsize="small")
bottom.grid(True)
figure.suptitle(f"vesk closed loop, {p['name']} problem, from rest")
figure.tight_layout()
figure.savefig(png, dpi=100)
print(f"wrote {png}")
