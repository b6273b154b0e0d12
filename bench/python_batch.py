#!/usr/bin/python3
"""Many solves from Python: where the time goes, as ratios within one run.

    PYTHONPATH=<build>/python taskset -c 0-7 bench/python_batch.py [--items 4096] [--loops 2048]

The build's own problem (vesk.Solver.from_problem(), polished), its
reference's first window, initial states scattered around its start:
- Solver.solve_batch at 1, 2, 4 and 8 threads against a Python loop of
  Solver.solve over the same items;
- vesk.simulate's closed loops locally at 1, 2, 4 and 8 threads, and over a
  Dask LocalCluster of 1, 2, 4 and 8 single-threaded worker processes,
  against the local run at as many threads;
- the parts: the solver's bytes, a chunk's arguments pickled, a cluster's
  start, the first build of a new shape and a cached load (in a fresh
  process each, with an empty cache folder for the first).
Timings are the best of --repeat runs; the machine may be shared, so only
the ratios within one run mean anything.
"""

import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

import vesk


def best(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=4096)
    parser.add_argument("--loops", type=int, default=2048)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--no-build", action="store_true")
    a = parser.parse_args()
    p = vesk.problem()
    H = vesk.HORIZON
    rng = np.random.default_rng(1)
    spread = 0.05 * (p["x_max"] - p["x_min"]).clip(max=1.0)
    x0s = p["reference"][0] + spread * rng.uniform(-1, 1, (a.items, vesk.STATE_DIM))
    x0s = np.clip(x0s, p["x_min"], p["x_max"])
    window = p["reference"][:H]
    s = vesk.Solver.from_problem()
    print(f"{vesk.STATE_DIM} states, {vesk.INPUT_DIM} inputs, horizon {H}, {vesk.SCALAR}; "
          f"{a.items} items, {a.loops} loops of {a.steps} steps; {os.cpu_count()} CPUs here, "
          f"{len(os.sched_getaffinity(0))} usable")

    # ---- batch of independent solves
    def loop():
        for x in x0s:
            s.solve(x, window)
            s.reset()  # each item cold, as in the batch (whose items start where s is)

    s.reset()
    python_loop = best(loop, a.repeat)
    print(f"\nPython loop of solve(): {a.items / python_loop:,.0f} solves/s")
    print(f"{'threads':>8} {'solves/s':>12} {'vs loop':>8} {'vs 1 thread':>12}")
    one = None
    for threads in (1, 2, 4, 8):
        s.reset()
        t = best(lambda: s.solve_batch(x0s, window, threads=threads), a.repeat)
        one = one or t
        print(f"{threads:>8} {a.items / t:>12,.0f} {python_loop / t:>8.2f} {one / t:>12.2f}")

    # ---- closed loops, locally and on Dask
    loops_x0 = x0s[:a.loops]
    s.reset()
    local = {}
    for threads in (1, 2, 4, 8):
        local[threads] = best(lambda: vesk.simulate(s, loops_x0, p["reference"], a.steps,
                                                    threads=threads), a.repeat)
    # The same closed loops written in Python: solve, command, plant, shift.
    A, B = p["A"], p["B"]
    few = loops_x0[:max(1, a.loops // 16)]

    def python_loops():
        for x0 in few:
            s.reset()
            x = x0
            for k in range(a.steps):
                r = s.solve(x, vesk.reference_window(p["reference"], k))
                x = A @ x + B @ r.command
                s.shift_warm_start()
        s.reset()

    python_closed = best(python_loops, 1) / len(few)
    state = s._state()
    arguments = dict(x0s=loops_x0[:16], reference=p["reference"], steps=a.steps)
    print(f"\nsolver's bytes: {len(state):,}; a 16-loop chunk's arguments pickled: "
          f"{len(pickle.dumps(arguments)):,} bytes, "
          f"{1e6 * best(lambda: pickle.loads(pickle.dumps(arguments)), 20):.0f} us there and back")
    if not a.no_dask:
        import distributed
        print(f"{'workers':>8} {'loops/s':>10} {'vs threads':>11} {'cluster start s':>16}")
        for workers in (1, 2, 4, 8):
            start = time.perf_counter()
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                started = time.perf_counter() - start
                vesk.simulate(s, loops_x0[:workers], p["reference"], 2, client=client)  # warm
                t = best(lambda: vesk.simulate(s, loops_x0, p["reference"], a.steps,
                                               client=client, threads=1), a.repeat)
            print(f"{workers:>8} {a.loops / t:>10,.0f} {local[workers] / t:>11.2f} "
                  f"{started:>16.1f}")
    print(f"Python loop of closed loops: {1 / python_closed:,.0f} loops/s")
    print(f"{'threads':>8} {'loops/s':>10} {'vs Python':>10} (local simulate)")
    for threads, t in local.items():
        print(f"{threads:>8} {a.loops / t:>10,.0f} {python_closed * a.loops / t:>10.2f}")

    # ---- a new shape: its first build, then a cached load, each in a fresh process
    if not a.no_build:
        # A chain of three integrators.
        code = ("import time, numpy as np; t = time.perf_counter(); import vesk; "
                "vesk.Solver(np.eye(3) + 0.1 * np.eye(3, k=1), [[0.0], [0.0], [0.1]], "
                "np.ones(3), np.ones(1), horizon=17); print(time.perf_counter() - t)")
        with tempfile.TemporaryDirectory() as folder:
            env = {**os.environ, "VESK_CACHE_DIR": folder, "VESK_QUIET": "1"}
            first, cached = (float(subprocess.run([sys.executable, "-c", code], env=env,
                                                  check=True, capture_output=True,
                                                  text=True).stdout) for _ in range(2))
        print(f"\nnew shape (3 states, 1 input, horizon 17): first build {first:.1f} s, "
              f"cached load {cached:.3f} s (both with vesk's import)")


if __name__ == "__main__":
    main()
