#!/usr/bin/python3
"""Writes problems/oscillating_masses.json: six oscillating masses, the fast-MPC
example, with the terminal weight QN = Q as a diagonal.

Six unit masses in a line, joined to each other and to walls at both ends by
unit springs, no damping; three inputs are tensions between masses 1-2, 3-4
and 5-6. States: the six positions, then the six velocities. Discretised by
zero-order hold with step 0.5 and rounded to 7 decimals. Q = I, R = I,
inputs within +-0.5 and states within +-4; the reference pulls the outer
masses apart (to +1 and -1) for steps 10 to 39 and is rest otherwise.

    /usr/bin/python3 tools/oscillating_masses_problem.py > problems/oscillating_masses.json
"""

import numpy as np
from scipy.linalg import expm

from problem_json import dumps

masses, dt = 6, 0.5
stiffness = 2 * np.eye(masses) - np.eye(masses, k=1) - np.eye(masses, k=-1)
tension = np.zeros((masses, 3))
for j in range(3):
    tension[2 * j, j], tension[2 * j + 1, j] = 1.0, -1.0
Ac = np.block([[np.zeros((masses, masses)), np.eye(masses)],
               [-stiffness, np.zeros((masses, masses))]])
Bc = np.vstack([np.zeros((masses, 3)), tension])
augmented = np.zeros((15, 15))
augmented[:12, :12] = Ac
augmented[:12, 12:] = Bc
Phi = expm(augmented * dt)
A = np.round(Phi[:12, :12], 7)
B = np.round(Phi[:12, 12:], 7)


def clean(x):
    x = float(x)
    return int(x) if x == int(x) else x


reference = []
for k in range(60):
    row = [0.0] * 12
    if 10 <= k < 40:
        row[0], row[masses - 1] = 1.0, -1.0
    reference.append(row)

problem = {
    "name": "six oscillating masses",
    "dt": dt,
    "A": [[clean(v) for v in row] for row in A],
    "B": [[clean(v) for v in row] for row in B],
    "Q": [1] * 12,
    "R": [1] * 3,
    "rho": 1,
    "horizon": 20,
    "state_min": -4,
    "state_max": 4,
    "input_min": -0.5,
    "input_max": 0.5,
    "terminal_weight": [1] * 12,
    "reference": reference,
}
print(dumps(problem))
