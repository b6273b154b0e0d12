#!/usr/bin/python3
"""Writes problems/cartpole.json: a cart-pole linearised about upright.

States: cart position [m], cart velocity [m/s], pole angle from upright [rad],
pole angular rate [rad/s]; input: horizontal force on the cart [N]. A point
mass m on a massless rod of length l, a cart of mass M:
    x''     = (u - m g theta) / M
    theta'' = ((M + m) g theta - u) / (M l)
discretised by zero-order hold with step dt and rounded to 7 decimals. The
reference moves the cart to 0.8 m and back; the track ends at 0.9 m, the cart
may not exceed 0.5 m/s and the force is limited to 4 N, so input and state
bounds both bind.

    /usr/bin/python3 tools/cartpole_problem.py > problems/cartpole.json
"""

import numpy as np
from scipy.linalg import expm

from problem_json import dumps

M, m, l, g, dt = 1.0, 0.2, 0.5, 9.81, 0.05
Ac = np.array([[0, 1, 0, 0],
               [0, 0, -m * g / M, 0],
               [0, 0, 0, 1],
               [0, 0, (M + m) * g / (M * l), 0]], dtype=float)
Bc = np.array([[0], [1 / M], [0], [-1 / (M * l)]], dtype=float)
# exp([[Ac, Bc], [0, 0]] dt) holds A and B side by side.
augmented = np.zeros((5, 5))
augmented[:4, :4] = Ac
augmented[:4, 4:] = Bc
Phi = expm(augmented * dt)
A = np.round(Phi[:4, :4], 7)
B = np.round(Phi[:4, 4:], 7)

steps = 160
reference = []
for k in range(steps):
    target = 0.8 if 10 <= k < 80 else 0.0
    reference.append([target, 0, 0, 0])


def clean(x):
    x = float(x)
    return int(x) if x == int(x) else x


problem = {
    "name": "cart-pole, linearised about upright",
    "dt": dt,
    "state_names": ["cart position [m]", "cart velocity [m/s]", "pole angle [rad]",
                    "pole rate [rad/s]"],
    "input_names": ["force [N]"],
    "A": [[clean(v) for v in row] for row in A],
    "B": [[clean(v) for v in row] for row in B],
    "Q": [10, 1, 10, 1],
    "R": [0.1],
    "rho": 2,
    "horizon": 25,
    "state_min": [-0.9, -0.5, -0.5, -5],
    "state_max": [0.9, 0.5, 0.5, 5],
    "input_min": -4,
    "input_max": 4,
    "reference": reference,
}
print(dumps(problem))
