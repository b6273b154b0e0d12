#!/usr/bin/python3
"""Writes problems/quarter_car.json: a quarter-car active suspension in SI
units, sampled at 1 ms, with the terminal weight "lqr".

States: suspension travel zs - zu [m], sprung-mass velocity [m/s], tyre
deflection zu - zr [m], unsprung-mass velocity [m/s]; input: actuator force
between the masses [N], positive pushing the body up. The road height zr
is a disturbance the controller does not model; its rate enters the tyre
deflection (road_input() gives that column for a plant).
    ms zs'' = -ks (zs - zu) - cs (zs' - zu') + F
    mu zu'' =  ks (zs - zu) + cs (zs' - zu') - kt (zu - zr) - F
ms = 300 kg, mu = 40 kg, ks = 16 kN/m, kt = 190 kN/m, cs = 1000 N s/m;
zero-order hold, rounded to 12 significant digits. Travel within 4 cm
either way, the tyre between 1.5 cm compressed and 3 cm extended, the
force within 2 kN; the velocities have no box (the file holds a wide one,
10 m/s, which never binds). Weights by Bryson's rule: one over the square
of what is acceptable (4 cm, 0.1 m/s of body motion, 1.5 cm, 2 m/s, 2 kN).

    /usr/bin/python3 tools/quarter_car_problem.py > problems/quarter_car.json

With --comfort it writes problems/quarter_car_comfort.json, the same car
weighed for ride comfort: the body velocity's weight gives way to one on
the body acceleration a = (-ks (zs - zu) - cs (zs' - zu') + F) / ms, an
output of the state and the force, y = C x + D u, weighted 1 per (m/s^2)^2.
The stage cost on it is [x; u]' [C D]' [C D] [x; u], so Q gains C'C, R
gains D'D and the cross term is S = C'D:

    /usr/bin/python3 tools/quarter_car_problem.py --comfort > problems/quarter_car_comfort.json
"""

import numpy as np
from scipy.linalg import expm

MS, MU, KS, KT, CS = 300.0, 40.0, 16000.0, 190000.0, 1000.0
DT = 0.001


def continuous():
    """(Ac, Bc, Ec): the states' rates, the force's column and the road rate's column."""
    Ac = np.array([[0, 1, 0, -1],
                   [-KS / MS, -CS / MS, 0, CS / MS],
                   [0, 0, 0, 1],
                   [KS / MU, CS / MU, -KT / MU, -CS / MU]], dtype=float)
    Bc = np.array([[0], [1 / MS], [0], [-1 / MU]], dtype=float)
    Ec = np.array([[0], [0], [-1], [0]], dtype=float)
    return Ac, Bc, Ec


def rounded(m):
    return np.array([[float(f"{v:.12g}") for v in row] for row in m])


def discrete(dt=DT):
    """(A, B, E) by zero-order hold of force and road rate over dt."""
    Ac, Bc, Ec = continuous()
    augmented = np.zeros((6, 6))
    augmented[:4, :4] = Ac
    augmented[:4, 4:5] = Bc
    augmented[:4, 5:6] = Ec
    Phi = expm(augmented * dt)
    return rounded(Phi[:4, :4]), rounded(Phi[:4, 4:5]), rounded(Phi[:4, 5:6])


def road_input(dt=DT):
    return discrete(dt)[2]


def problem():
    A, B, _ = discrete()
    return {
        "name": "quarter-car active suspension, 1 ms",
        "dt": DT,
        "state_names": ["suspension travel [m]", "body velocity [m/s]", "tyre deflection [m]",
                        "wheel velocity [m/s]"],
        "input_names": ["actuator force [N]"],
        "A": A.tolist(),
        "B": B.tolist(),
        "Q": [625, 100, 4444.444444, 0.25],
        "R": [2.5e-7],
        "rho": 1,
        "horizon": 40,
        "state_min": [-0.04, -10, -0.015, -10],
        "state_max": [0.04, 10, 0.03, 10],
        "input_min": -2000,
        "input_max": 2000,
        "terminal_weight": "lqr",
        "reference": [[0, 0, 0, 0]] * 60,
    }


def body_acceleration():
    """(C, D): the sprung mass's acceleration as C x + D u."""
    C = np.array([[-KS / MS, -CS / MS, 0, CS / MS]])
    D = np.array([[1 / MS]])
    return C, D


def comfort_problem(acceleration_weight=1.0):
    p = problem()
    C, D = body_acceleration()
    Q = np.diag([625, 0, 4444.444444, 0.25]) + acceleration_weight * C.T @ C
    R = np.array([[2.5e-7]]) + acceleration_weight * D.T @ D
    S = acceleration_weight * C.T @ D
    p["name"] = "quarter-car active suspension, 1 ms, weighed for ride comfort"
    p["Q"] = rounded(Q).tolist()
    p["R"] = rounded(R).tolist()
    p["S"] = rounded(S).tolist()
    return p


if __name__ == "__main__":
    import sys

    from problem_json import dumps

    print(dumps(comfort_problem() if "--comfort" in sys.argv[1:] else problem()))
