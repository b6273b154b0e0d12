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


def small_run(dt=0.1, inputs=1):
    """Two states, one input (or more, copies of it), four steps; state 0
    bounded near its values, state 1 far from them, the input not at all."""
    steps = np.arange(4)
    x = np.array([[0.0, 0.0], [0.1, 0.01], [0.3, -0.02], [0.2, 0.0]])
    u = np.tile([[1.0], [-1.0], [0.5], [0.0]], (1, inputs))
    return {
        "problem": "small", "dt": dt, "state_names": ["angle [rad]", 'say "hi"'],
        "input_names": ["torque"] + [f"torque {a}" for a in range(1, inputs)], "step": steps,
        "iterations": np.array([3, 40, 5, 2]), "converged": np.array([True, False, True, True]),
        "x": x, "u": u, "xref": np.full((4, 2), 0.25),
        "x_min": np.tile([-0.5, -100.0], (4, 1)), "x_max": np.tile([0.5, 100.0], (4, 1)),
        "u_min": np.full((4, inputs), -1e20), "u_max": np.full((4, inputs), 1e20),
    }


def with_input_reference(run, uref):
    """The run with a name of its own and an input reference."""
    return dict(run, name="a small plant: \u00b0C and \"quotes\"",
                uref=np.asarray(uref, dtype=float).reshape(len(run["step"]), -1))


@pytest.mark.parametrize("extra", [False, True], ids=["without uref", "with name and uref"])
def test_a_written_run_reads_back_column_for_column(tmp_path, extra):
    run = small_run()
    run["x_max"][2, 0] = 0.4  # a bound that changes between steps
    if extra:
        run = with_input_reference(run, [0.5, 0.5, -0.25, 0.0])
    path = tmp_path / "run.csv"
    plot_track.write_run(path, run)
    back = plot_track.read_run(path)
    for key in ("problem", "dt", "state_names", "input_names") + (("name",) if extra else ()):
        assert back[key] == run[key]
    for key in ("step", "iterations", "converged", "x", "u", "xref", "x_min", "x_max", "u_min",
                "u_max") + (("uref",) if extra else ()):
        assert np.array_equal(back[key], run[key]), key
    assert extra or ("uref" not in back and "name" not in back)


def drop_column(name):
    """The CSV's lines without the column of that name."""
    def change(lines):
        k = lines[1].split(",").index(name)
        return [lines[0]] + [",".join(v for j, v in enumerate(line.split(",")) if j != k)
                             for line in lines[1:]]
    return change


@pytest.mark.parametrize("change,message", [
    (lambda lines: lines[1:], "first line"),
    (drop_column("u_max0"), "no column 'u_max0'"),
    (drop_column("uref1"), "no column 'uref1'"),
    (lambda lines: lines[:2] + [lines[2] + ",1"] + lines[3:], "columns"),
], ids=["no labels line", "a column missing", "an input reference column missing",
        "a row too long"])
def test_a_broken_csv_is_refused_saying_why(tmp_path, change, message):
    path = tmp_path / "run.csv"
    plot_track.write_run(path, with_input_reference(small_run(inputs=2), np.ones((4, 2))))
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


@pytest.mark.parametrize("dt,label,size", [
    (0.1, "time [s]", 1.0),
    (39.0, "time [s]", 1.0),        # 117 s
    (40.0, "time [min]", 60.0),     # 2 min
    (2399.0, "time [min]", 60.0),   # just short of 2 h
    (2400.0, "time [h]", 3600.0),
    (14400.0, "time [h]", 3600.0),  # a 12-hour run
    (0, "step", None),
])
def test_time_is_in_the_unit_the_run_spans_at_least_two_of(dt, label, size):
    fig = plot_track.figure(small_run(dt=dt))
    times = fig.axes[0].get_lines()[0].get_xdata()
    expected = np.arange(4) if size is None else np.arange(4) * dt / size
    assert np.allclose(times, expected, rtol=1e-15, atol=0)
    assert fig.axes[3].get_xlabel() == label


LONG_NAME = ", ".join(["a two-zone building in \u00b0C and W"] * 6)


@pytest.mark.parametrize("labels,expected", [
    ({"name": "cart-pole, linearised"}, "cart-pole, linearised"),
    ({"name": ""}, "small"),
    ({}, "small"),
    ({"name": LONG_NAME}, LONG_NAME),
], ids=["the file's name", "an empty name", "no name", "a long name"])
def test_the_title_is_the_problems_name_or_else_its_stem_clear_of_the_legend(labels, expected):
    fig = plot_track.figure(dict(small_run(), **labels))
    text = fig._suptitle.get_text()
    assert text.replace("\n", " ") == f"{expected}: closed loop, 4 steps"
    assert ("\n" in text) == (labels.get("name") == LONG_NAME), "wrapped only when too long"
    fig.canvas.draw()
    title, legend = fig._suptitle.get_window_extent(), fig.legends[0].get_window_extent()
    assert not title.overlaps(legend)
    for ax in fig.axes:
        if ax.get_visible():
            assert not legend.overlaps(ax.title.get_window_extent()), ax.get_title(loc="left")


def test_an_input_reference_is_drawn_on_its_panel_unless_it_is_all_zero():
    uref = [[0.5], [0.5], [-0.25], [0.0]]
    drawn = plot_track.figure(with_input_reference(small_run(), uref))
    torque = drawn.axes[2]
    assert torque.get_title(loc="left") == "torque"
    [line] = lines_labelled(torque, "reference")
    assert np.array_equal(line.get_ydata(), np.ravel(uref))
    assert np.array_equal(line.get_xdata(), 0.1 * np.arange(4))
    zero = plot_track.figure(with_input_reference(small_run(), np.zeros(4)))
    assert lines_labelled(zero.axes[2], "reference") == []
    assert len(zero.axes[2].get_lines()) == 1
