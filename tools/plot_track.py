#!/usr/bin/python3
"""Plots a closed-loop run: every state with its reference and bounds, every
input with its bounds and its reference when it has one, and the iterations
of each step, titled with the problem's name and labelled with its state and
input names, against time when the problem gives dt (in s, min or h, as the
run's length suits).

    tools/plot_track.py track.csv track.png

The CSV is what `vesk_track --csv` writes and what examples/closed_loop.py
writes through write_run: one comment line holding the problem's labels as
JSON, a header, then one row per step with step, iterations, converged, the
state x, the command u, the reference xref, optionally the input reference
uref, and the bounds in force at that step (x_min, x_max, u_min, u_max).
"""

import json
import math
import sys
import textwrap

import numpy as np

GROUPS = [("x", "state"), ("u", "input"), ("xref", "state"), ("uref", "input"),
          ("x_min", "state"), ("x_max", "state"), ("u_min", "input"), ("u_max", "input")]
OPTIONAL = {"uref"}  # older runs, and runs written without an input reference
LABELS = ("problem", "name", "dt", "state_names", "input_names")

# Time units by the run's length: the largest that it spans at least two of.
UNITS = [("h", 3600.0), ("min", 60.0)]

# A bound this large stands for "unbounded" (JSON has no infinity).
UNBOUNDED = 1e15


def read_run(path):
    """The run as a dict of arrays, one row per step, and its labels."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
        if not first.startswith("#"):
            raise ValueError(f"{path}: the first line must be '# {{...labels...}}'")
        run = json.loads(first[1:])
        header = f.readline().strip().split(",")
        rows = np.loadtxt(f, delimiter=",", ndmin=2)
    if rows.shape[1] != len(header):
        raise ValueError(f"{path}: {rows.shape[1]} columns, header has {len(header)}")
    column = {name: rows[:, i] for i, name in enumerate(header)}
    n, m = len(run["state_names"]), len(run["input_names"])
    run["step"] = column["step"].astype(int)
    run["iterations"] = column["iterations"].astype(int)
    run["converged"] = column["converged"] != 0
    for stem, kind in GROUPS:
        count = n if kind == "state" else m
        if stem in OPTIONAL and f"{stem}0" not in column:
            continue
        try:
            run[stem] = np.column_stack([column[f"{stem}{i}"] for i in range(count)])
        except KeyError as missing:
            raise ValueError(f"{path}: no column {missing}") from None
    return run


def write_run(path, run):
    """The CSV of read_run from the same dict (arrays with one row per step)."""
    labels = {key: run[key] for key in LABELS if key in run}
    n, m = len(run["state_names"]), len(run["input_names"])
    header = ["step", "iterations", "converged"]
    blocks = [np.asarray(run["step"])[:, None], np.asarray(run["iterations"])[:, None],
              np.asarray(run["converged"], dtype=int)[:, None]]
    for stem, kind in GROUPS:
        if stem in OPTIONAL and run.get(stem) is None:
            continue
        count = n if kind == "state" else m
        header += [f"{stem}{i}" for i in range(count)]
        blocks.append(np.asarray(run[stem], dtype=float).reshape(len(run["step"]), count))
    with open(path, "w", encoding="utf-8") as f:
        f.write("# " + json.dumps(labels) + "\n")
        f.write(",".join(header) + "\n")
        np.savetxt(f, np.hstack(blocks), delimiter=",", fmt="%.17g")


def shown_bounds(values, lower, upper):
    """Which bound lines to draw: those near enough to the values that the
    plot still shows the values; the rest are named in a note."""
    low, high = float(np.nanmin(values)), float(np.nanmax(values))
    reach = 2.0 * max(high - low, 1e-3 * max(abs(low), abs(high)), 1e-9)
    drawn, off = [], []
    for bound in (lower, upper):
        finite = np.abs(bound) < UNBOUNDED
        if not finite.any():
            continue
        near = finite & (bound >= low - reach) & (bound <= high + reach)
        (drawn if near.any() else off).append(bound)
    return drawn, off


def _bound_note(off):
    values = sorted({float(v) for b in off for v in b[np.abs(b) < UNBOUNDED]})
    if len(values) == 2 and values[0] == -values[1]:
        text = f"\u00b1{values[1]:g}"
    else:
        text = ", ".join(f"{v:g}" for v in values[:2]) + (", ..." if len(values) > 2 else "")
    return f"bounds {text} off scale"


def time_axis(run):
    """The steps' times and the axis label: seconds, minutes or hours when
    the problem gives dt, the step number otherwise."""
    dt = float(run.get("dt") or 0.0)
    if dt <= 0:
        return run["step"], "step"
    seconds = run["step"] * dt
    span = float(seconds.max() - seconds.min()) if len(seconds) else 0.0
    for unit, size in UNITS:
        if span >= 2 * size:
            return seconds / size, f"time [{unit}]"
    return seconds, "time [s]"


def title(run):
    """The problem file's name, or the build's name for the problem (the
    file's stem) when the file gives none."""
    return run.get("name") or run["problem"]


def figure(run):
    """A matplotlib figure: one panel per state, per input, and the
    iterations."""
    import matplotlib.pyplot as plt

    n, m = len(run["state_names"]), len(run["input_names"])
    steps = len(run["step"])
    t, time_label = time_axis(run)
    # An input reference of zeros is the default pull toward zero, not drawn.
    uref = run.get("uref")
    if uref is not None and not np.any(uref):
        uref = None
    panels = n + m + 1
    cols = min(4, max(2, math.ceil(math.sqrt(panels))))
    rows = math.ceil(panels / cols)
    width, height = 4.0 * cols, 2.5 * rows
    fig, axes = plt.subplots(rows, cols, figsize=(width, height), sharex=True,
                             squeeze=False)
    axes = axes.ravel()

    def panel(ax, values, title, lower, upper, reference=None):
        ax.plot(t, values, lw=1.5, label="run")
        shown = values if reference is None else np.concatenate([values, reference])
        if reference is not None:
            ax.plot(t, reference, "--", lw=1.2, color="tab:orange", label="reference")
        drawn, off = shown_bounds(shown, lower, upper)
        for k, bound in enumerate(drawn):
            ax.step(t, np.where(np.abs(bound) < UNBOUNDED, bound, np.nan), ":", where="post",
                    color="tab:red", lw=1.2, label="bounds" if k == 0 else None)
        # The name on the left, a note on bounds not drawn on the right.
        ax.set_title(title, fontsize="medium", loc="left")
        if off:
            ax.set_title(_bound_note(off), fontsize="x-small", color="tab:red", loc="right")
        ax.grid(True, alpha=0.4)

    for i in range(n):
        panel(axes[i], run["x"][:, i], run["state_names"][i], run["x_min"][:, i],
              run["x_max"][:, i], run["xref"][:, i])
    for a in range(m):
        panel(axes[n + a], run["u"][:, a], run["input_names"][a], run["u_min"][:, a],
              run["u_max"][:, a], None if uref is None else uref[:, a])
    ax = axes[n + m]
    ax.step(t, run["iterations"], where="post", color="tab:green", lw=1.2)
    failed = ~run["converged"]
    if failed.any():
        ax.plot(t[failed], run["iterations"][failed], "x", color="tab:red", ms=4,
                label="not converged")
        ax.legend(fontsize="x-small")
    if run["iterations"].max() > 20 * max(1, np.median(run["iterations"])):
        ax.set_yscale("log")
    ax.set_title(f"iterations per step ({int(run['converged'].sum())} of {steps} converged)",
                 fontsize="medium", loc="left")
    ax.grid(True, alpha=0.4)
    for extra in axes[panels:]:
        extra.set_visible(False)
    legend = {}
    for ax in axes[:n + m]:
        for handle, name in zip(*ax.get_legend_handles_labels()):
            legend.setdefault(name, handle)
    for ax in axes[max(0, panels - cols):panels]:
        ax.set_xlabel(time_label)
        ax.xaxis.set_tick_params(labelbottom=True)
    # The title on top, wrapped to the width (about ten characters an inch),
    # and the legend on a line of its own below it, so that neither hides
    # the other however long the problem's name.
    lines = textwrap.wrap(f"{title(run)}: closed loop, {steps} steps", int(10 * width))
    fig.suptitle("\n".join(lines), x=0.02, y=1 - 0.1 / height, ha="left", va="top")
    header = 0.1 + 0.22 * len(lines)
    fig.legend(legend.values(), legend.keys(), loc="upper right", fontsize="small", ncol=3,
               bbox_to_anchor=(1, 1 - header / height))
    fig.tight_layout(rect=(0, 0, 1, 1 - (header + 0.15) / height))
    return fig


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    import matplotlib

    matplotlib.use("Agg")
    fig = figure(read_run(argv[1]))
    fig.savefig(argv[2], dpi=90)
    print(f"wrote {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
