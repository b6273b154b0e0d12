#!/usr/bin/python3
"""Writes problems/dc_motor.json: the textbook DC motor's speed, with the
terminal weight "lqr" and an input reference.

States: rotor speed [rad/s] and armature current [A]; input: voltage [V].
    J w' = K i - b w,    L i' = V - R i - K w
with J = 0.01 kg m^2, b = 0.1 N m s, K = 0.01 (torque and back-EMF
constant), R = 1 ohm, L = 0.5 H, discretised by zero-order hold with step dt
and rounded to 7 decimals. The reference steps the speed between 0.4 and
0.2 rad/s; the input reference is the voltage that holds each speed, and the
current reference the current that does (rows beside each other). The speed
may not exceed 0.5 rad/s, which a start at 0.7 rad/s violates at knot 0.

    /usr/bin/python3 tools/dc_motor_problem.py > problems/dc_motor.json
"""

import numpy as np
from scipy.linalg import expm

from problem_json import dumps

J, b, K, R, L, dt = 0.01, 0.1, 0.01, 1.0, 0.5, 0.05
Ac = np.array([[-b / J, K / J], [-K / L, -R / L]])
Bc = np.array([[0.0], [1 / L]])
augmented = np.zeros((3, 3))
augmented[:2, :2] = Ac
augmented[:2, 2:] = Bc
Phi = expm(augmented * dt)
A = np.round(Phi[:2, :2], 7)
B = np.round(Phi[:2, 2:], 7)

steps = 120
reference, input_reference = [], []
for k in range(steps):
    speed = 0.4 if (k // 30) % 2 == 0 else 0.2
    current = round(b * speed / K, 7)  # the torque that balances the friction
    voltage = round(R * current + K * speed, 7)
    reference.append([speed, current])
    input_reference.append([voltage])

problem = {
    "name": "DC motor speed, textbook parameters",
    "dt": dt,
    "A": [[float(v) for v in row] for row in A],
    "B": [[float(v) for v in row] for row in B],
    "Q": [100, 0.1],
    "R": [0.1],
    "rho": 1,
    "horizon": 20,
    "state_min": [-0.5, -10],
    "state_max": [0.5, 10],
    "input_min": -6,
    "input_max": 6,
    "terminal_weight": "lqr",
    "reference": reference,
    "input_reference": input_reference,
}
print(dumps(problem))
