#!/usr/bin/python3
"""What a call from Python adds to the C solve: a warm-started closed-loop
step of the build's problem solved from Python, against the same step in C
(bench_admm's vesk_solve_mpc/warm), in one run, on one core.

    PYTHONPATH=build-py/python python/bench_overhead.py [build-py/bench/bench_admm]

Also times a call that runs no iteration (max_iterations 0): the conversion
of the arrays in and out and the call itself, which is the overhead alone.
That is the figure to read; see the note at the C benchmark below.
"""

import json
import subprocess
import sys
import tempfile
import timeit

import numpy as np

import vesk

p = vesk.problem()
H = vesk.HORIZON
window = p["reference"][:H]
x0 = p["reference"][0]


def solver(max_iterations):
    return vesk.Solver(p["A"], p["B"], p["Q"], p["R"], p["rho"], x_min=p["x_min"],
                       x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], tolerance=1e-3,
                       max_iterations=max_iterations, cache=p["cache"], polish=False)


def per_call_us(call, number=20000, repeat=7):
    return 1e6 * min(timeit.repeat(call, number=number, repeat=repeat)) / number


warm = solver(2000)
warm.solve(x0, window)  # converge once; every later call is a warm step
iterations = warm.solve(x0, window).iterations
python_step = per_call_us(lambda: warm.solve(x0, window))
empty = solver(0)
python_empty = per_call_us(lambda: empty.solve(x0, window))

print(f"Python, warm step ({iterations} iterations): {python_step:.2f} us")
print(f"Python, a call that runs no iteration:   {python_empty:.2f} us (the overhead alone)")
if len(sys.argv) > 1:
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([sys.argv[1], "--benchmark_filter=vesk_solve_mpc/warm",
                        "--benchmark_min_time=0.5", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], check=True, capture_output=True)
        bench = json.load(open(out.name))["benchmarks"][0]
    c_step = bench["real_time"] / 1e3 if bench["time_unit"] == "ns" else bench["real_time"]
    # The C benchmark restores the converged workspace before every call with
    # its clock paused; the pause and the 12 KB copy cost more than the
    # Python call adds, so the difference of the two steps understates the
    # overhead. The call that runs no iteration measures it directly.
    print(f"C, the same warm step (vesk_solve_mpc/warm): {c_step:.2f} us")
