"""tools/plot_track.py: the run's CSV read back as written, and a figure with
a panel per state and input, named and bounded as the problem says."""

import os
import sys

import matplotlib

matplotlib.use("Agg")
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import plot_track  # noqa: E402


def small_run(dt=0.1):
    """Two states, one input, four steps; state 0 bounded near its values,
    state 1 far from them, the input not at all."""
    steps = np.arange(4)
    x = np.array([[0.0, 0.0], [0.1, 0.01], [0.3, -0.02], [0.2, 0.0]])
    return {
        "problem": "small", "dt": dt, "state_names": ["angle [rad]", 'say "hi"'],
        "input_names": ["torque"], "step": steps, "iterations": np.array([3, 40, 5, 2]),
        "converged": np.array([True, False, True, True]), "x": x,
        "u": np.array([[1.0], [-1.0], [0.5], [0.0]]), "xref": np.full((4, 2), 0.25),
        "x_min": np.tile([-0.5, -100.0], (4, 1)), "x_max": np.tile([0.5, 100.0], (4, 1)),
        "u_min": np.full((4, 1), -1e20), "u_max": np.full((4, 1), 1e20),
    }


def test_a_written_run_reads_back_column_for_column(tmp_path):
    run = small_run()
    run["x_max"][2, 0] = 0.4  # a bound that changes between steps
    path = tmp_path / "run.csv"
    plot_track.write_run(path, run)
    back = plot_track.read_run(path)
    for key in ("problem", "dt", "state_names", "input_names"):
        assert back[key] == run[key]
    for key in ("step", "iterations", "converged", "x", "u", "xref", "x_min", "x_max", "u_min",
                "u_max"):
        assert np.array_equal(back[key], run[key]), key


@pytest.mark.parametrize("change,message", [
    (lambda lines: lines[1:], "first line"),
    (lambda lines: [lines[0], lines[1].replace(",u_max0", "")] +
     [line.rsplit(",", 1)[0] for line in lines[2:]], "no column"),
    (lambda lines: lines[:2] + [lines[2] + ",1"] + lines[3:], "columns"),
], ids=["no labels line", "a column missing", "a row too long"])
def test_a_broken_csv_is_refused_saying_why(tmp_path, change, message):
    path = tmp_path / "run.csv"
    plot_track.write_run(path, small_run())
    lines = path.read_text().splitlines()
    path.write_text("\n".join(change(lines)) + "\n")
    with pytest.raises(ValueError, match=message):
        plot_track.read_run(path)


def lines_labelled(ax, label):
    return [line for line in ax.get_lines() if line.get_label() == label]


def test_the_figure_has_a_named_panel_per_state_and_input_and_the_iterations():
    fig = plot_track.figure(small_run())
    panels = [ax for ax in fig.axes if ax.get_visible()]
    titles = [ax.get_title(loc="left") for ax in panels]
    assert titles[:3] == ["angle [rad]", 'say "hi"', "torque"]
    assert titles[3] == "iterations per step (3 of 4 converged)"
    angle, far, torque, iterations = panels
    # The state's own values, its reference, and the bounds where they matter.
    assert np.array_equal(angle.get_lines()[0].get_ydata(), small_run()["x"][:, 0])
    assert np.array_equal(angle.get_lines()[0].get_xdata(), 0.1 * np.arange(4))
    assert len(lines_labelled(angle, "reference")) == 1
    assert len(angle.get_lines()) == 4, "run, reference and both bounds"
    # Bounds far off the scale are named, not drawn; "unbounded" is neither.
    assert len(far.get_lines()) == 2
    assert far.get_title(loc="right") == "bounds \u00b1100 off scale"
    assert angle.get_title(loc="right") == ""
    assert len(torque.get_lines()) == 1 and torque.get_title(loc="right") == ""
    # The step that did not converge is marked.
    marked = lines_labelled(iterations, "not converged")
    assert len(marked) == 1 and list(marked[0].get_ydata()) == [40]
    assert panels[-1].get_xlabel() == "time [s]"
    assert [t.get_text() for t in fig.legends[0].get_texts()] == ["run", "reference", "bounds"]


def test_without_dt_time_is_in_steps():
    fig = plot_track.figure(small_run(dt=0))
    panel = fig.axes[0]
    assert np.array_equal(panel.get_lines()[0].get_xdata(), np.arange(4))
    assert fig.axes[3].get_xlabel() == "step"
