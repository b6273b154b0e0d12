#!/usr/bin/python3
"""Writes problem files of different shapes into a folder, one per model, so
that the whole suite can be run on each (CI runs `make test PROBLEM=` on
them):

    /usr/bin/python3 tools/shape_problems.py problems/shapes

pitch     3 states, 1 input, radians: an aircraft's pitch loop, statically
          unstable, asked to pitch up by 0.2 rad.
building  4 states, 2 inputs, degrees Celsius and watts: two heated zones on
          concrete slabs, comfort bands hard in zone 1 and soft in zone 2;
          rest (0 degC, the outdoor air) lies far below them, and no solve
          from rest can keep zone 1's band.
maglev    2 states, 1 input, metres and amperes: a ball under an
          electromagnet, unstable, started 4.02 mm below its set point:
          outside its 4 mm box, and back inside after one step at full
          current.
chain16   16 states, 3 inputs, no units: eight carts joined by springs, the
          two end carts on springs that push them away (unstable), moved
          along and back.

With problems/quarter_car.json (regulation at rest: 4 states, 1 input, SI
units) they cover 1 to 3 inputs, 2 to 16 states, unstable models, a start
outside the state box and units whose sizes differ by orders of magnitude.
Every model is discretised by zero-order hold and rounded to 7 significant
digits (example_problems.discretise), so the files do not depend on the
last bits of scipy's expm.
"""
import os
import sys

import numpy as np

from example_problems import clean, discretise
from problem_json import dumps


def bryson(*acceptable):
    """One over the square of what is acceptable, 7 significant digits."""
    return clean([[1 / a**2 for a in acceptable]])[0]


def pitch():
    # Short-period pitch dynamics about trim, per radian and per second:
    #   alpha' = Za alpha + q + Zd d,   q' = Ma alpha + Mq q + Md d,   theta' = q
    # Ma > 0: the airframe is statically unstable (about 0.07 /s).
    Za, Zd, Ma, Mq, Md = -1.2, -0.15, 2.0, -1.5, -8.0
    Ac = np.array([[Za, 1, 0], [Ma, Mq, 0], [0, 1, 0]])
    Bc = np.array([[Zd], [Md], [0]])
    dt = 0.02
    A, B = discretise(Ac, Bc, dt)
    steps = 150
    reference = [[0, 0, 0.2 if k >= 10 else 0] for k in range(steps)]
    return {
        "name": "aircraft pitch loop, statically unstable",
        "dt": dt,
        "state_names": ["angle of attack [rad]", "pitch rate [rad/s]", "pitch angle [rad]"],
        "input_names": ["elevator [rad]"],
        "A": A, "B": B,
        "Q": bryson(0.25, 0.5, 0.05), "R": bryson(0.35),
        "rho": 1,
        "horizon": 30,
        "state_min": [-0.25, -0.5, -0.5], "state_max": [0.25, 0.5, 0.5],
        "input_min": -0.35, "input_max": 0.35,
        "terminal_weight": "lqr",
        "reference": reference,
    }


def building(outdoor=None):
    # Heat balances in W for the air of each zone (C [J/K]) and its slab:
    #   C1 T1' = q1 - Uo1 (T1 - To) - Us1 (T1 - S1) - Uz (T1 - T2)
    #   Cs1 S1' = Us1 (T1 - S1) - Ug S1, and the same for zone 2.
    # The ground is at 0 degC. So is the outdoor air To, unless outdoor(t)
    # gives its forecast in degC at t seconds: then it enters as the affine
    # term c_k = b To(k dt), b the outdoor air's column discretised with the
    # heaters'.
    C1, C2, Cs1, Cs2 = 5e6, 3e6, 2e7, 1.5e7
    Uo1, Uo2, Us1, Us2, Uz, Ug = 150.0, 100.0, 500.0, 400.0, 200.0, 20.0
    Ac = np.array([
        [-(Uo1 + Us1 + Uz) / C1, Uz / C1, Us1 / C1, 0],
        [Uz / C2, -(Uo2 + Us2 + Uz) / C2, 0, Us2 / C2],
        [Us1 / Cs1, 0, -(Us1 + Ug) / Cs1, 0],
        [0, Us2 / Cs2, 0, -(Us2 + Ug) / Cs2]])
    Bc = np.array([[1 / C1, 0], [0, 1 / C2], [0, 0], [0, 0]])
    bo = np.array([Uo1 / C1, Uo2 / C2, 0, 0])
    dt = 600.0
    A, B = discretise(Ac, Bc, dt)
    b = np.array(discretise(Ac, bo[:, None], dt)[1]).ravel()
    # The set points hold in the steady state below; the slabs and heaters
    # are referenced to what that needs.
    steps = 72
    reference, input_reference, affine_term = [], [], []
    for k in range(steps):
        air = np.array([21.0, 22.0]) if k < 36 else np.array([20.5, 23.0])
        # Air temperatures fixed: the slabs settle, then the heat follows.
        slabs = Us1 * air[0] / (Us1 + Ug), Us2 * air[1] / (Us2 + Ug)
        x = np.array([air[0], air[1], *slabs])
        to = 0.0 if outdoor is None else outdoor(k * dt)
        heat = -(Ac @ x + bo * to)[:2] * np.array([C1, C2])
        reference.append(clean([x])[0])
        input_reference.append(clean([heat])[0])
        affine_term.append(clean([b * to])[0])
    problem = {
        "name": "two-zone building, heated slabs",
        "dt": dt,
        "state_names": ["zone 1 air [degC]", "zone 2 air [degC]", "zone 1 slab [degC]",
                        "zone 2 slab [degC]"],
        "input_names": ["zone 1 heater [W]", "zone 2 heater [W]"],
        "A": A, "B": B,
        "Q": [1, 1, 0.01, 0.01], "R": [1e-7, 1e-7],
        "rho": 1,
        "horizon": 24,
        "state_min": [20, 20, -50, -50], "state_max": [24, 24, 80, 80],
        # Zone 2's band is soft, zone 1's hard, as a user might write it.
        "state_bound_weight": [0, 100, 0, 0],
        "input_min": 0, "input_max": 5000,
        "terminal_weight": "lqr",
        "reference": reference,
        "input_reference": input_reference,
    }
    if outdoor is not None:
        problem["name"] += ", outdoor air forecast"
        problem["affine_term"] = affine_term
    return problem


def maglev():
    # A 50 g ball 10 mm below an electromagnet, linearised: the force grows
    # as the gap closes (ks > 0, unstable) and with the current (ki).
    mass, ks, ki = 0.05, 98.1, 2.5
    Ac = np.array([[0, 1], [ks / mass, 0]])
    Bc = np.array([[0], [ki / mass]])
    dt = 0.001
    A, B = discretise(Ac, Bc, dt)
    steps = 60
    reference = [[-0.00402 if k == 0 else 0, 0] for k in range(steps)]
    return {
        "name": "magnetic levitation, started outside its box",
        "dt": dt,
        "state_names": ["position [m]", "velocity [m/s]"],
        "input_names": ["current [A]"],
        "A": A, "B": B,
        "Q": bryson(0.001, 0.05), "R": bryson(1),
        "rho": 1,
        "horizon": 20,
        "state_min": [-0.004, -0.5], "state_max": [0.004, 0.5],
        "input_min": -2, "input_max": 2,
        "reference": reference,
    }


def chain16():
    count = 8
    # Unit springs between neighbours; the end carts also on springs of
    # stiffness -0.5 to the walls, which push them out.
    K = 2 * np.eye(count) - np.eye(count, k=1) - np.eye(count, k=-1)
    K[0, 0] = K[-1, -1] = 0.5
    pushes = np.zeros((count, 3))
    pushes[0, 0], pushes[3, 1], pushes[7, 2] = 1, 1, 1
    Ac = np.block([[np.zeros((count, count)), np.eye(count)], [-K, np.zeros((count, count))]])
    Bc = np.vstack([np.zeros((count, 3)), pushes])
    dt = 0.2
    A, B = discretise(Ac, Bc, dt)
    steps = 80
    reference = []
    for k in range(steps):
        at = 1.0 if 5 <= k < 45 else 0.0
        reference.append([at] * count + [0] * count)
    return {
        "name": "eight carts on springs, three pushers, unstable ends",
        "dt": dt,
        "A": A, "B": B,
        "Q": [1] * count + [0.1] * count, "R": [1, 1, 1],
        "rho": 2,
        "horizon": 15,
        "state_min": -3, "state_max": 3,
        "input_min": -1, "input_max": 1,
        "reference": reference,
    }


SHAPES = {"pitch": pitch, "building": building, "maglev": maglev, "chain16": chain16}


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, make in SHAPES.items():
        with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as out:
            out.write(dumps(make()) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
