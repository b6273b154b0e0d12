#!/usr/bin/python3
"""Writes problems/dc_motor_servo.json: the textbook DC motor as a position
servo in physical units, with the terminal weight "lqr".

States: shaft angle [rad], rotor speed [rad/s] and armature current [A];
input: voltage [V].
    theta' = w,    J w' = K i - b w,    L i' = V - R i - K w
with the parameters of tools/dc_motor_problem.py (J = 0.01 kg m^2,
b = 0.1 N m s, K = 0.01, R = 1 ohm, L = 0.5 H), discretised by zero-order
hold with step dt and rounded to 9 significant digits. The bounds are the
hardware's: at most 10 V, 8 A and 0.5 rad/s, and the angle within one
turn either way. They span four orders of magnitude against the weights,
which is what makes the problem hard for ADMM in these units. The
reference steps the angle; holding any angle takes no voltage.

    /usr/bin/python3 tools/dc_motor_servo_problem.py > problems/dc_motor_servo.json
"""
import math

import numpy as np
from scipy.linalg import expm

from problem_json import dumps

J, b, K, R, L, dt = 0.01, 0.1, 0.01, 1.0, 0.5, 0.05
Ac = np.array([[0.0, 1.0, 0.0], [0.0, -b / J, K / J], [0.0, -K / L, -R / L]])
Bc = np.array([[0.0], [0.0], [1 / L]])
augmented = np.zeros((4, 4))
augmented[:3, :3] = Ac
augmented[:3, 3:] = Bc
Phi = expm(augmented * dt)


def rounded(m):
    return [[float(f"{v:.9g}") for v in row] for row in m]


steps = 280
reference = []
for k in range(steps):
    angle = 0.0 if k < 10 else 1.0 if k < 100 else -0.5 if k < 190 else 0.5
    reference.append([angle, 0.0, 0.0])

problem = {
    "name": "DC-motor position servo in physical units",
    "dt": dt,
    "state_names": ["angle [rad]", "speed [rad/s]", "current [A]"],
    "input_names": ["voltage [V]"],
    "A": rounded(Phi[:3, :3]),
    "B": rounded(Phi[:3, 3:]),
    "Q": [10, 0.1, 0.01],
    "R": [0.01],
    "rho": 1,
    "horizon": 20,
    "state_min": [-round(math.pi, 7), -0.5, -8],
    "state_max": [round(math.pi, 7), 0.5, 8],
    "input_min": -10,
    "input_max": 10,
    "terminal_weight": "lqr",
    "reference": reference,
}
print(dumps(problem))
