#!/usr/bin/env python3
"""Prints the body of Xref_data for src/problem_data.cpp.

Row k moves position 1 to k/75 (rounded to 7 decimals, exactly, in decimal)
at height 1 with velocity 1 at 4/15, and the last row is at rest.
"""
from decimal import ROUND_HALF_EVEN, Decimal

REF_LENGTH = 301
VELOCITY = "0.2666667"  # 4/15 rounded to 7 decimals


def decimal_text(value: Decimal) -> str:
    text = format(value.quantize(Decimal("0.0000001"), rounding=ROUND_HALF_EVEN), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def main() -> None:
    for k in range(REF_LENGTH):
        row = ["0"] * 12
        row[1] = decimal_text(Decimal(k) / Decimal(75))
        row[2] = "1"
        row[7] = VELOCITY if k < REF_LENGTH - 1 else "0"
        print("    " + ", ".join(row) + ",")


if __name__ == "__main__":
    main()
