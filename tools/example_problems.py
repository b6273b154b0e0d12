#!/usr/bin/python3
"""Writes the problem files of two models built from their physics, as a user
would write their own:

    /usr/bin/python3 tools/example_problems.py servo > problems/servo.json
    /usr/bin/python3 tools/example_problems.py masses > problems/masses.json

servo: a DC-motor position servo. States: shaft angle [rad], speed [rad/s],
armature current [A]; input: armature voltage [V].
    J w' = Kt i - b w,   L i' = V - R i - Ke w
The reference turns the shaft a quarter turn and back; the voltage and
current limits bind while it accelerates and brakes, the speed limit while
it moves.

masses: six unit masses in a row, joined to each other and to a wall at
either end by unit springs, with three actuators that each pull two
neighbours together (masses 1-2, 3-4, 5-6). States: the six positions, then
the six velocities; a regulation problem (the reference is zero), started
away from rest with vesk_track --x0 and pushed with --disturbance.

Both are discretised by zero-order hold and rounded to 7 significant digits.
"""
import sys

import numpy as np
from scipy.linalg import expm

from problem_json import dumps


def discretise(Ac, Bc, dt):
    # exp([[Ac, Bc], [0, 0]] dt) holds A and B side by side.
    n, m = Bc.shape
    augmented = np.zeros((n + m, n + m))
    augmented[:n, :n] = Ac
    augmented[:n, n:] = Bc
    Phi = expm(augmented * dt)
    return clean(Phi[:n, :n]), clean(Phi[:n, n:])


def clean(a):
    """7 significant digits, whole numbers as integers, tiny values as 0."""
    def one(x):
        x = float(f"{x:.7g}")
        if abs(x) < 1e-12:
            return 0
        return int(x) if x == int(x) else x
    return [[one(v) for v in row] for row in np.atleast_2d(a)]


def servo():
    J, b, Kt, Ke, R, L, dt = 5e-5, 1e-4, 0.05, 0.05, 1.0, 2e-3, 0.005
    Ac = np.array([[0, 1, 0], [0, -b / J, Kt / J], [0, -Ke / L, -R / L]])
    Bc = np.array([[0], [0], [1 / L]])
    A, B = discretise(Ac, Bc, dt)
    steps = 200
    reference = [[1.5708 if 10 <= k < 110 else 0, 0, 0] for k in range(steps)]
    return {
        "name": "DC-motor position servo",
        "dt": dt,
        "state_names": ["angle [rad]", "speed [rad/s]", "current [A]"],
        "input_names": ["voltage [V]"],
        "A": A, "B": B,
        "Q": [100, 0.01, 0.01], "R": [0.01],
        "rho": 0.3,  # the fewest iterations in the worst step (README, "Choosing rho")
        "horizon": 20,
        "state_min": [-10, -40, -2], "state_max": [10, 40, 2],
        "input_min": -3, "input_max": 3,
        "reference": reference,
    }


def masses():
    count, dt = 6, 0.5
    # Springs between neighbours and to the walls: the stiffness matrix is
    # tridiagonal with 2 on the diagonal.
    K = 2 * np.eye(count) - np.eye(count, k=1) - np.eye(count, k=-1)
    pulls = np.zeros((count, 3))
    for a, (left, right) in enumerate([(0, 1), (2, 3), (4, 5)]):
        pulls[left, a], pulls[right, a] = 1, -1
    Ac = np.block([[np.zeros((count, count)), np.eye(count)], [-K, np.zeros((count, count))]])
    Bc = np.vstack([np.zeros((count, 3)), pulls])
    A, B = discretise(Ac, Bc, dt)
    return {
        "name": "six masses on springs, three actuators",
        "dt": dt,
        "state_names": [f"position {i + 1}" for i in range(count)] +
                       [f"velocity {i + 1}" for i in range(count)],
        "input_names": ["pull 1-2", "pull 3-4", "pull 5-6"],
        "A": A, "B": B,
        "Q": [1] * (2 * count), "R": [1, 1, 1],
        "rho": 3,  # as for the servo
        "horizon": 31,
        "state_min": -4, "state_max": 4,
        "input_min": -0.5, "input_max": 0.5,
    }


def main():
    problems = {"servo": servo, "masses": masses}
    if len(sys.argv) != 2 or sys.argv[1] not in problems:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problem = problems[sys.argv[1]]()
    print(dumps(problem))
    return 0


if __name__ == "__main__":
    sys.exit(main())
