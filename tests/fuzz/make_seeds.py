#!/usr/bin/python3
"""Writes the fuzz target's seed corpus: the build's problem as it is, and
patched in the ways a careless caller patches it (see fuzz_solver.cpp for
the input format)."""

import pathlib
import struct

FIELDS = ["primal_tolerance", "dual_tolerance", "rho", "Kinf", "Pinf", "Quu_inv", "AmBKt",
          "x", "u", "q", "r", "p", "d", "state_slack", "state_slack_new", "input_slack",
          "input_slack_new", "state_dual", "input_dual", "Q", "R", "Adyn", "Bdyn",
          "input_min", "input_max", "state_min", "state_max", "Xref", "Uref"]


def seed(flags, max_iterations, check_interval, *patches):
    data = struct.pack("<Bbb", flags, max_iterations, check_interval)
    for name, element, value in patches:
        data += struct.pack("<BHd", FIELDS.index(name), element, value)
    return data


BOTH = 3  # both bounds on
SEEDS = {
    "plain": seed(BOTH, 50, 1),
    "cache_from_the_model": seed(BOTH | 4, 20, 1),
    "bounds_off": seed(0, 30, 2),
    "rho_negative": seed(BOTH, 10, 1, ("rho", 0, -1.0)),
    "rho_zero_cache": seed(BOTH | 4, 10, 1, ("rho", 0, 0.0)),
    # A denormal rho: the polish once accepted duals of multiplier / rho = inf.
    "rho_denormal_cache": seed(BOTH | 4, 10, 1, ("rho", 0, 1.7e-310)),
    "tolerance_nan": seed(BOTH, 10, 1, ("primal_tolerance", 0, float("nan"))),
    "x0_nan": seed(BOTH, 10, 1, ("x", 3, float("nan"))),
    "x0_outside": seed(BOTH, 10, 1, ("x", 1, 7.0)),
    "huge_model": seed(BOTH | 4, 10, 1, ("Adyn", 13, 1e308)),
    # Weights that rho makes positive in the LQR problem but not in the QP.
    "input_weight_negative": seed(BOTH | 4, 10, 1, ("R", 1, -0.9)),
    "state_weight_negative": seed(BOTH | 4, 10, 1, ("Q", 4, -0.9)),
    "denormal_cache": seed(BOTH, 10, 1, ("Pinf", 5, 5e-324), ("Kinf", 40, -4e-320)),
    "crossed_bounds": seed(BOTH, 10, 1, ("input_min", 2, 0.9)),
    "infinite_reference": seed(BOTH, 10, -3, ("Xref", 100, float("inf"))),
    "input_reference": seed(BOTH, 30, 1, ("Uref", 5, 0.3), ("Uref", 20, -0.2)),
    "input_reference_nan": seed(BOTH, 10, 1, ("Uref", 3, float("nan"))),
    "dual_nan": seed(BOTH, 10, 0, ("input_dual", 7, float("nan"))),
    "loose_tolerances": seed(BOTH, 40, 1, ("primal_tolerance", 0, 1e300),
                             ("dual_tolerance", 0, float("inf"))),
}

corpus = pathlib.Path(__file__).resolve().parent / "corpus"
corpus.mkdir(exist_ok=True)
for name, data in SEEDS.items():
    (corpus / name).write_bytes(data)
