#!/usr/bin/python3
"""Writes the two-zone building of tools/shape_problems.py with a forecast of
the outdoor air, 0 to 10 degC over the 12 hours of its reference, as the
affine term of its dynamics (problem-file key affine_term):

    /usr/bin/python3 tools/building_outdoor.py problems/building_outdoor.json
"""
import math
import sys

from problem_json import dumps
from shape_problems import building


def outdoor(t):
    """degC at t seconds: a morning at 0 degC warming to 10 by midday."""
    return 5.0 - 5.0 * math.cos(2.0 * math.pi * t / 86400.0)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        out.write(dumps(building(outdoor)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
