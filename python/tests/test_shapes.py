"""Shapes built when first needed: solvers of shapes other than the build's,
against an independent QP solve (cvxopt), several in one process, built
once under concurrent processes, and the refusals a user meets."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.linalg import solve_discrete_are

import vesk
from vesk import _shapes, _sources  # noqa: F401


def random_model(n, m, seed):
    rng = np.random.default_rng(seed)
    A = np.eye(n) + 0.1 * rng.standard_normal((n, n))
    B = rng.standard_normal((n, m))
    return A, B, rng.uniform(0.5, 2.0, n), rng.uniform(0.5, 2.0, m)


def independent_qp(A, B, Q, R, rho, H, x0, xref, u_box, lqr=False):
    """The QP by cvxopt: stage costs on x_1..x_{H-2} and u_0..u_{H-2}, the
    terminal weight P - rho I with P the Riccati solution of the penalised
    weights (lqr: P of the QP's own weights, and no rho), the dynamics, x_0
    fixed, |u| <= u_box."""
    from cvxopt import matrix, solvers
    n, m = B.shape
    nu, nx = m * (H - 1), n * (H - 1)
    if lqr:
        P, rho = solve_discrete_are(A, B, np.diag(Q), np.diag(R)), 0.0
    else:
        P = solve_discrete_are(A, B, np.diag(Q) + rho * np.eye(n), np.diag(R) + rho * np.eye(m))
    Hq, c = np.zeros((nu + nx, nu + nx)), np.zeros(nu + nx)
    E, e = np.zeros((nx, nu + nx)), np.zeros(nx)
    for k in range(H - 1):
        u, x = slice(m * k, m * (k + 1)), slice(nu + n * k, nu + n * (k + 1))  # x: x_{k+1}
        Hq[u, u] = np.diag(R)
        weight = P - rho * np.eye(n) if k == H - 2 else np.diag(Q)
        target = P if k == H - 2 else np.diag(Q)
        Hq[x, x] = weight
        c[x] = -target @ xref[k + 1]
        E[n * k:n * (k + 1), x] = np.eye(n)
        E[n * k:n * (k + 1), u] = -B
        if k == 0:
            e[:n] = A @ x0
        else:
            E[n * k:n * (k + 1), nu + n * (k - 1):nu + n * k] = -A
    G = np.vstack([np.eye(nu, nu + nx), -np.eye(nu, nu + nx)])
    h = np.full(2 * nu, u_box)
    solvers.options.update(show_progress=False, abstol=1e-12, reltol=1e-12, feastol=1e-12)
    z = np.array(solvers.qp(matrix(Hq), matrix(c), matrix(G), matrix(h), matrix(E),
                            matrix(e))["x"]).ravel()
    return z[:nu].reshape(H - 1, m)


# (states, inputs, horizon, scalar, terminal weight): the last needs the
# per-stage cache, which the shape is then built with.
SHAPES = [(2, 1, 6, "double", None), (3, 2, 4, "float", None), (2, 2, 5, "double", "lqr")]


def test_new_shapes_in_one_process_reach_the_independent_optimum():
    solvers = []
    for n, m, H, scalar, terminal in SHAPES:
        A, B, Q, R = random_model(n, m, seed=n + m)
        solvers.append((vesk.Solver(A, B, Q, R, horizon=H, scalar=scalar, u_min=-0.3,
                                    u_max=0.3, max_iterations=100000, terminal_weight=terminal),
                        (A, B, Q, R, H, scalar, terminal)))
    modules = {type(s).__module__ for s, _ in solvers}
    assert len(modules) == len(SHAPES)  # each shape a module of its own
    for s, (A, B, Q, R, H, scalar, terminal) in solvers:
        n, m = B.shape
        assert isinstance(s, vesk.Solver)
        assert type(s).__module__.split("_")[-2] == ("stage" if terminal else "stationary")
        x0 = np.linspace(1.0, -1.0, n)
        xref = np.zeros((H, n))
        r = s.solve(x0, xref)
        if not terminal:  # a cache of the same shape's module gives the same solve
            cache = vesk.compute_cache(A, B, Q, R, horizon=H, scalar=scalar)
            given = vesk.Solver(A, B, Q, R, horizon=H, scalar=scalar, u_min=-0.3, u_max=0.3,
                                max_iterations=100000, cache=cache)
            np.testing.assert_array_equal(given.solve(x0, xref).u, r.u)
        u = independent_qp(A, B, Q, R, vesk.DEFAULT_RHO, H, x0, xref, 0.3, lqr=bool(terminal))
        print(f"{n}x{m}, horizon {H}, {scalar}, terminal {terminal}: {r.status} in "
              f"{r.iterations}, max|du| {np.max(np.abs(r.u - u)):.1e}")
        assert r.converged and r.u.shape == (H - 1, m) and r.x.shape == (H, n)
        assert np.max(np.abs(r.u - u)) < (1e-4 if scalar == "float" else 1e-7)


def test_the_builds_own_shape_is_its_own_module_to_the_bit():
    A, B, Q, R = random_model(vesk.STATE_DIM, vesk.INPUT_DIM, seed=3)
    keywords = dict(u_min=-0.3, u_max=0.3)
    given = vesk.Solver(A, B, Q, R, horizon=vesk.HORIZON, **keywords)
    plain = vesk.Solver(A, B, Q, R, **keywords)
    assert type(given) is type(plain)
    x0, xref = np.ones(vesk.STATE_DIM), np.zeros((vesk.HORIZON, vesk.STATE_DIM))
    np.testing.assert_array_equal(given.solve(x0, xref).u, plain.solve(x0, xref).u)


def run_python(code, **environment):
    env = {**os.environ, **environment}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=600)


BUILD_ONE = """
    import numpy as np, vesk
    s = vesk.Solver(np.eye(1), np.ones((1, 1)), [1.0], [1.0], horizon=3, u_min=-1, u_max=1)
    print("command", s.solve(np.ones(1), np.zeros((3, 1))).command[0])
"""


def test_concurrent_processes_build_a_shape_once(tmp_path):
    env = {"VESK_CACHE_DIR": str(tmp_path), "PYTHONPATH": os.pathsep.join(sys.path)}
    runs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(BUILD_ONE)],
                             env={**os.environ, **env}, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True) for _ in range(3)]
    outputs = [run.communicate(timeout=600)[0] for run in runs]
    assert all(run.returncode == 0 for run in runs), outputs
    assert sum(text.count("vesk: building") for text in outputs) == 1, outputs
    assert len({line for text in outputs for line in text.splitlines()
                if line.startswith("command")}) == 1
    built = [p.name for p in tmp_path.iterdir() if not p.name.endswith(".lock")]
    assert len(built) == 1 and built[0].startswith(f"_n1m1h3_{vesk.SCALAR}_stationary_"), built


@pytest.mark.parametrize("why,environment,words", [
    ("no CMake", {"PATH": ""}, "needs CMake"),
    ("no compiler", {"CXX": "no-such-compiler"}, "needs a C++ compiler"),
])
def test_a_shape_that_cannot_be_built_says_why(tmp_path, why, environment, words):
    # The interpreter by its full path, as PATH may be empty.
    done = run_python(BUILD_ONE, VESK_CACHE_DIR=str(tmp_path),
                      PYTHONPATH=os.pathsep.join(sys.path), **environment)
    assert done.returncode != 0
    assert "vesk.BuildError: " in done.stderr and words in done.stderr, done.stderr


@pytest.mark.parametrize("shape,words", [
    ((100, 1, 5), "beyond what fits"),
    ((8, 2, 3000), "beyond what fits"),
    ((3, 1, 1), "horizon must be a whole number of at least 2"),
    ((3, 1, 4.0), "horizon must be a whole number"),
])
def test_a_shape_beyond_what_fits_is_refused_before_any_build(shape, words):
    n, m, H = shape
    with pytest.raises(ValueError, match=words):
        vesk.Solver(np.eye(n), np.ones((n, m)), np.ones(n), np.ones(m), horizon=H)


def test_the_key_follows_the_sources(tmp_path):
    root = _shapes.source_dir()
    copy = tmp_path / "src"
    for name in vesk._sources.source_files(root):
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(root / name, copy / name)
    _shapes._keys.clear()  # computed afresh, as a new process would
    assert _shapes.source_key(copy) == _shapes.source_key(root)
    edited = tmp_path / "edited"
    shutil.copytree(copy, edited)
    with open(edited / "src" / "admm.cpp", "a") as f:
        f.write("\n")
    assert _shapes.source_key(edited) != _shapes.source_key(root)


def test_help_describes_every_parameter():
    import inspect
    text = vesk.Solver.__doc__
    names = [name for name in inspect.signature(vesk.Solver.__new__).parameters
             if name not in ("cls", "keywords")]
    names += ["x_min", "x_max", "u_min", "u_max", "tolerance", "primal_tolerance",
              "dual_tolerance", "max_iterations", "check_interval", "cache", "polish",
              "terminal_weight", "scaling", "adaptive_rho_interval", "state_bound_weight"]
    for name in names:
        assert f"\n    {name}" in text or f", {name}" in text, name


def test_an_unknown_keyword_is_named_without_the_arrays():
    A, B, Q, R = random_model(vesk.STATE_DIM, vesk.INPUT_DIM, seed=5)
    for call in (lambda: vesk.Solver(A, B, Q, R, u_maximum=1.0),
                 lambda: vesk.Solver(A, B, Q, R, horizon=vesk.HORIZON, u_maximum=1.0)):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == "Solver() got an unexpected keyword argument 'u_maximum'"
    with pytest.raises(TypeError, match="horizon= is needed|scalar= and stage_cache="):
        vesk.Solver(A, B, Q, R, scalar="float")


@pytest.mark.parametrize("rows,k", [(1, 0), (7, 0), (7, 5), (7, 30)])
def test_a_window_of_any_horizon_holds_the_last_row(rows, k):
    reference = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    np.testing.assert_array_equal(vesk.reference_window(reference, k, horizon=vesk.HORIZON),
                                  vesk.reference_window(reference, k))
    window = vesk.reference_window(reference, k, horizon=4)
    assert window.shape == (4, 2)
    for j in range(4):
        np.testing.assert_array_equal(window[j], reference[min(k + j, rows - 1)])


def test_cmake_install_ships_the_sources_the_key_is_made_of(tmp_path):
    build = os.environ.get("VESK_BUILD_DIR")
    if not build:
        pytest.skip("runs from a build tree (ctest sets VESK_BUILD_DIR)")
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    sources = next(tmp_path.glob("**/dist-packages/vesk/_source"))
    root = _shapes.source_dir()
    assert vesk._sources.source_files(sources) == vesk._sources.source_files(root)
    _shapes._keys.clear()
    assert _shapes.source_key(sources) == _shapes.source_key(root)
