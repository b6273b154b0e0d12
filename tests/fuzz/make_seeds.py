#!/usr/bin/python3
"""Writes the fuzz target's seed corpus: the build's problem as it is, and
patched in the ways a careless caller patches it (see fuzz_solver.cpp for
the input format)."""

import pathlib
import struct

FIELDS = ["primal_tolerance", "dual_tolerance", "rho", "Kinf", "Pinf", "Quu_inv", "AmBKt",
          "x", "u", "q", "r", "p", "d", "state_slack", "state_slack_new", "input_slack",
          "input_slack_new", "state_dual", "input_dual", "Q", "R", "Adyn", "Bdyn",
          "input_min", "input_max", "state_min", "state_max", "Xref", "Uref", "affine_term"]


def seed(flags, max_iterations, check_interval, *patches):
    data = struct.pack("<Bbb", flags, max_iterations, check_interval)
    for name, element, value in patches:
        data += struct.pack("<BHd", FIELDS.index(name), element, value)
    return data


def held(bound, slack, element, value):
    """A bound and the new slack on it, so that the polish holds the element."""
    return [(bound, element, value), (slack, element, value)]


BOTH = 3  # both bounds on
STATE_DIM = 12  # the built-in problem's; element STATE_DIM + j is state j of knot 1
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
    "affine_term": seed(BOTH, 30, 1, ("affine_term", 4, 0.05), ("affine_term", 30, -0.1)),
    "affine_term_huge": seed(BOTH, 10, 1, ("affine_term", 9, -1e25)),
    "dual_nan": seed(BOTH, 10, 0, ("input_dual", 7, float("nan"))),
    "loose_tolerances": seed(BOTH, 40, 1, ("primal_tolerance", 0, 1e300),
                             ("dual_tolerance", 0, float("inf"))),
    # Held inputs that fix held states: inputs 1-3 of knot 0 held just below
    # their values at the optimum with nothing held leave input 0 to move x_1
    # along a line, and states 8 and 5 of knot 1 are held at two points of
    # it, one where x_1 is and one 0.1 off. The small system is singular;
    # the polish once accepted it and wrote the bounds over a rollout that
    # missed one by 0.1.
    "held_states_fixed_by_inputs": seed(
        BOTH, 10, 1,
        *held("input_max", "input_slack_new", 1, -0.0050612922429888931),
        *held("input_max", "input_slack_new", 2, -0.0051889632797656928),
        *held("input_max", "input_slack_new", 3, -0.0053158012553724456),
        *held("state_min", "state_slack_new", STATE_DIM + 8, -0.00429156575708909),
        *held("state_max", "state_slack_new", STATE_DIM + 5, 0.10000240389419687)),
    # An input held at its upper bound, below the optimum's value, where the
    # lower bound lies above it: no point is feasible, but the polish once
    # accepted one (found by the fuzzer).
    "held_input_box_crossed": seed(
        BOTH, 10, 1, *held("input_max", "input_slack_new", 1, -0.0050612922429888931),
        ("input_min", 1, 0.9)),
}

corpus = pathlib.Path(__file__).resolve().parent / "corpus"
corpus.mkdir(exist_ok=True)
for name, data in SEEDS.items():
    (corpus / name).write_bytes(data)
