"""The layout of the problem files in problems/: one key per line, one
matrix row or reference step per line, so that a diff shows what moved."""

import json


def dumps(problem):
    """The problem (a dict of numbers and lists) as the text of a file."""
    lines = []
    for key, value in problem.items():
        if isinstance(value, list) and value and isinstance(value[0], list):
            rows = ",\n".join("    " + json.dumps(row) for row in value)
            lines.append(f'  "{key}": [\n{rows}\n  ]')
        else:
            lines.append(f'  "{key}": {json.dumps(value)}')
    return "{\n" + ",\n".join(lines) + "\n}"
