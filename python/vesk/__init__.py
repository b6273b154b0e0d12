"""ADMM for box-constrained linear MPC with a precomputed LQR cache.

``vesk.Solver(A, B, Q, R, horizon=N)`` takes the shape from the arrays and
builds the compiled solver for it the first time it is asked for (kept in
a cache folder; see ``vesk.shape_module``). A package built for a problem
holds that problem's module as well: without ``horizon=`` a Solver is of
that build's shape, and ``vesk.problem()`` gives its problem.
"""

import numpy as _np

from ._error import BuildError, Error
from ._shapes import cache_dir, shape_module
from . import _rate

try:
    from . import _native
except ImportError:  # an installed package with no shape built in
    _native = None

__all__ = ["BuildError", "Error", "RATE_LIMITED", "Solver", "cache_dir", "compute_cache",
           "reference_window", "shape_module", "simulate", "steady_state", "load_shards", "table"]

if _native is not None:
    STATE_DIM = _native.STATE_DIM
    INPUT_DIM = _native.INPUT_DIM
    HORIZON = _native.HORIZON
    SCALAR = _native.SCALAR
    STAGE_CACHE = _native.STAGE_CACHE
    Cache = _native.Cache
    Result = _native.Result
    RATE_LIMITED = bool(getattr(_native, "RATE_LIMITED", False))
    if hasattr(_native, "problem"):
        if RATE_LIMITED:
            def problem():
                """This build's problem in the plant's variables, as a dict.

                As the compiled ``problem()`` of a build without rate limits:
                ``A`` (n, n), ``B`` (n, m), ``Q`` (n,), ``R`` (m,), the boxes
                ``x_min``, ``x_max`` (n,) and ``u_min``, ``u_max`` (m,), the
                references (REF_LENGTH, n) and (REF_LENGTH, m), and besides
                ``rate_min``, ``rate_max`` (m,), the box on each change of
                input, and ``rate_weight`` (m,), its weight.
                ``terminal_weight`` (n + m, n + m) weighs [x; u] at the last
                knot; ``augmented`` holds the solver's own tables, of
                z = [x; u_prev] and du.
                """
                return _rate.problem(_native)
        else:
            problem = _native.problem
        __all__.append("problem")
    RESIDUALS = _native.RESIDUALS
    INFINITE_BOUND = _native.INFINITE_BOUND
    DEFAULT_RHO = _native.DEFAULT_RHO
else:
    RATE_LIMITED = False
    RESIDUALS = ("state_primal", "input_primal", "state_dual", "input_dual")
    INFINITE_BOUND = 1e20
    DEFAULT_RHO = 1.0


def _shape_of(A, B):
    """(n, m) from A (n, n) and B (n, m) or (n,), refused with a sentence."""
    a = _np.asarray(A)
    b = _np.asarray(B)
    if a.ndim != 2 or a.shape[0] != a.shape[1] or a.shape[0] < 1:
        raise ValueError(f"A must be a square (n, n) array, got shape {a.shape}")
    n = a.shape[0]
    if b.ndim == 1 and b.shape[0] == n:
        return n, 1
    if b.ndim != 2 or b.shape[0] != n or b.shape[1] < 1:
        raise ValueError(f"B must have shape ({n}, m) or ({n},), got {b.shape}")
    return n, b.shape[1]


def _wants_stages(keywords):
    """Whether the keywords need the per-stage cache: a terminal weight, the
    scaling or the adaptive penalty."""
    # Only values the settings take: a wrong one ("yes", 2.5) is refused by
    # the module with its sentence, rather than starting a build first.
    scaling = keywords.get("scaling")
    interval = keywords.get("adaptive_rho_interval")
    switched_on = isinstance(scaling, (bool, _np.bool_, int, _np.integer)) and scaling == 1
    rule_on = (not isinstance(interval, (bool, _np.bool_))
               and isinstance(interval, (int, _np.integer)) and interval > 0)
    return keywords.get("terminal_weight") is not None or switched_on or rule_on


def _module_for(A, B, horizon, scalar, stage_cache, keywords):
    """The compiled module a Solver of these arrays and settings lives in."""
    if horizon is None:
        if scalar is not None or stage_cache is not None:
            raise TypeError("scalar= and stage_cache= choose a shape to build, which needs "
                            "horizon= as well")
        if _native is None:
            raise TypeError("horizon= is needed: this vesk has no shape of its own, so the "
                            "horizon (knots, at least 2) comes with the arrays")
        return _native
    n, m = _shape_of(A, B)
    if scalar is None:
        scalar = _native.SCALAR if _native is not None else "double"
    if _native is not None and (n, m, horizon, scalar) == (
            _native.STATE_DIM, _native.INPUT_DIM, _native.HORIZON, _native.SCALAR):
        # The build's own shape: its module, unless another cache kind is asked for.
        if stage_cache is None or bool(stage_cache) == _native.STAGE_CACHE:
            return _native
    if stage_cache is None:
        stage_cache = _wants_stages(keywords)
    return shape_module(n, m, horizon, scalar, bool(stage_cache))


_RATE_KEYWORDS = ("rate_min", "rate_max", "rate_weight")
_KEYWORDS = ("x_min", "x_max", "u_min", "u_max", "tolerance", "primal_tolerance",
             "dual_tolerance", "max_iterations", "check_interval", "cache", "polish",
             "terminal_weight", "scaling", "adaptive_rho_interval", "state_bound_weight", "S")


def _check_keywords(keywords, also=()):
    # Here rather than in the binding, whose refusal prints every array given.
    for name in keywords:
        if name not in _KEYWORDS and name not in also:
            raise TypeError(f"Solver() got an unexpected keyword argument {name!r}")


class _SolverType(type):
    # Every shape's compiled Solver counts as a vesk.Solver.
    def __instancecheck__(cls, instance):
        return type(instance).__name__ == "Solver" and type(instance).__module__.startswith(
            "vesk.") or type.__instancecheck__(cls, instance)


class Solver(metaclass=_SolverType):
    """A solver of one QP: a model, its weights and boxes, over a horizon.

    The QP's shape (n states, m inputs, the horizon) is fixed in compiled
    code. Without ``horizon=`` the solver is of this build's shape; with it,
    the shape is taken from the arrays, and its module is built the first
    time it is needed (once, a few seconds; then loaded from the cache).

    Parameters
    ----------
    A : array_like, shape (n, n)
        The model's state matrix: x[k+1] = A x[k] + B u[k].
    B : array_like, shape (n, m), or (n,) with one input
        The model's input matrix.
    Q : array_like, shape (n,) or (n, n)
        The state weight: its diagonal (each at least 0), or the symmetric
        positive semidefinite matrix. The stage cost is
        1/2 [x - xref; u - uref]' [Q S; S' R] [x - xref; u - uref].
    R : array_like, shape (m,) or (m, m)
        The input weight: its diagonal (each more than 0), or the symmetric
        positive definite matrix.
    rho : float, optional
        The ADMM penalty, more than 0. None takes ``vesk.DEFAULT_RHO``; in
        the per-stage build the adaptive rule moves it from there.
    horizon : int, optional
        Knots in the horizon, at least 2, x0 included. None: this build's
        ``HORIZON``. Given, the shape comes from A and B and is built when
        first needed.
    scalar : {"double", "float"}, optional
        The solver's real type for a shape built on demand; None: this
        build's, or double. Needs ``horizon``.
    stage_cache : bool, optional
        Whether a shape built on demand holds a cache per stage (needed by
        ``terminal_weight``, ``scaling`` and ``adaptive_rho_interval``);
        None: when one of those asks for it. Needs ``horizon``.
    x_min, x_max : float or array_like, optional
        The state box: a number for every element and knot, (n,) per
        element, or (horizon, n) one row per knot. Infinite: no bound.
    u_min, u_max : float or array_like, optional
        The input box: a number, (m,), or (horizon - 1, m).
    tolerance : float, optional
        The residual test's tolerance, for the primal and dual residuals
        alike (default 1e-6).
    primal_tolerance, dual_tolerance : float, optional
        Each on its own in place of ``tolerance``; None: ``tolerance``.
    max_iterations : int, optional
        The iteration budget of a solve (default 10000).
    check_interval : int, optional
        Every this many iterations the residuals are tested (default 1).
    cache : Cache, optional
        Tables from ``compute_cache`` (or ``problem()["cache"]``) of the
        same shape, in place of computing them.
    polish : bool, optional
        End each solve at the exact optimum of the active set the iteration
        found, where it is one (default True); ``Result.status`` says
        "polished" then. False: the plain iteration.
    terminal_weight : None, "lqr" or array_like, optional
        The weight of the last knot: None, the stationary cost-to-go of the
        penalised QP; "lqr", that of the QP itself; (n,) a diagonal or
        (n, n) a matrix. Anything but None needs the per-stage cache.
    scaling : bool, optional
        Solve in units scaled by the bounds' half-ranges (per-stage cache;
        None: the library's default).
    adaptive_rho_interval : int, optional
        Every this many iterations the solve may move rho; 0: never
        (per-stage cache; None: the library's default).
    state_bound_weight : float or array_like, optional
        None or 0 keeps every state box hard; w > 0 (a number or (n,))
        makes it soft at a cost of w per unit outside it.
    S : array_like, shape (n, m), optional
        The cross term between x[k] and u[k], with [Q S; S' R] positive
        semidefinite (a cost on outputs y = C x + D u gives Q = C'WC,
        S = C'WD, R = D'WD + ...). Given, or Q or R a matrix, the weights
        are full; vectors alone keep the diagonal arithmetic, bit for bit.
        Not in a rate-limited build.
    rate_weight, rate_min, rate_max : optional
        Only in a rate-limited build (``vesk.RATE_LIMITED``) without
        ``horizon=``: the weight of each change of input u[k] - u[k-1]
        (more than 0, a number or (m,); required there) and its box (a
        number, (m,) or (horizon - 1, m); open when absent). A, B, Q, R and
        the boxes are then the plant's own; ``solve`` takes ``u_prev``.
        Arrays of the compiled shape (n + m states) make the compiled
        solver of z = [x; u_prev] and du itself, without these.

    Raises
    ------
    vesk.Error
        When the library refuses the model, weights, bounds or settings;
        ``.code`` is its code.
    vesk.BuildError
        When a new shape cannot be built (no compiler, no CMake, no
        sources).
    ValueError, TypeError
        When an array has the wrong shape or type, or the shape is beyond
        what fits.

    Methods
    -------
    The solver made is of its shape's compiled class; ``help(solver.solve)``
    and the like describe each:
    ``solve(x0, xref, uref=None)`` one QP, warm-started from the last;
    ``solve_batch(x0s, xrefs, urefs=None, *, threads=None)`` many at once on
    native threads; ``set_bounds(*, x_min, x_max, u_min, u_max,
    state_bound_weight)``; ``shift_warm_start()`` between control steps;
    ``reset()``; ``check()``; and ``rho``, ``state_bound_weight`` (with the
    per-stage cache also ``scaling``, ``adaptive_rho_interval``, ``scale``).
    ``vesk.simulate`` runs closed loops of it.

    Examples
    --------
    >>> s = vesk.Solver(A, B, Q, R, horizon=20, u_min=-1, u_max=1)
    >>> r = s.solve(x0, xref)          # xref: (20, n)
    >>> r.status, r.command
    """

    def __new__(cls, A, B, Q, R, rho=None, *, horizon=None, scalar=None, stage_cache=None,
                **keywords):
        # A matrix of the plant's shape; one of the compiled, augmented
        # shape makes the compiled solver itself (which refuses what is no
        # matrix with its sentences).
        rated = (horizon is None and RATE_LIMITED and _np.ndim(A) == 2
                 and _np.shape(A) != (STATE_DIM, STATE_DIM))
        _check_keywords(keywords, also=_RATE_KEYWORDS if rated else ())
        module = _module_for(A, B, horizon, scalar, stage_cache, keywords)
        if rated:
            return _rate.Solver(module, A, B, Q, R, rho, **keywords)
        return module.Solver(A, B, Q, R, rho, **keywords)

    @staticmethod
    def from_problem(**overrides):
        """The build's problem as its file states the QP, polished.

        Parameters
        ----------
        **overrides
            Any keyword of ``vesk.Solver``, ``A``, ``B``, ``Q``, ``R`` and
            ``rho`` included, in place of the file's.

        Returns
        -------
        Solver
        """
        if _native is None or not hasattr(_native, "problem"):
            raise TypeError("this vesk was built without a problem: give the arrays to "
                            "vesk.Solver instead")
        if RATE_LIMITED:
            _check_keywords(overrides, also=("A", "B", "Q", "R", "rho") + _RATE_KEYWORDS)
            return _rate.from_problem(_native, overrides)
        _check_keywords(overrides, also=("A", "B", "Q", "R", "rho"))
        return _native.Solver.from_problem(**overrides)


def compute_cache(A, B, Q, R, rho=None, *, horizon=None, scalar=None, stage_cache=None, S=None):
    """The infinite-horizon LQR cache for Q + rho I and R + rho I (and S).

    Parameters
    ----------
    A : array_like, shape (n, n)
        The model's state matrix.
    B : array_like, shape (n, m), or (n,) with one input
        The model's input matrix.
    Q : array_like, shape (n,) or (n, n)
        The state weight, or its diagonal.
    R : array_like, shape (m,) or (m, m)
        The input weight, or its diagonal.
    rho : float, optional
        The ADMM penalty the tables are for; None takes ``DEFAULT_RHO``.
    S : array_like, shape (n, m), optional
        The cross term, as for ``Solver``.
    horizon, scalar, stage_cache : optional
        The shape whose module computes it, as for ``Solver``; its
        ``Solver(..., cache=)`` takes it. None: this build's.

    Returns
    -------
    Cache
        Its Kinf, Pinf, Quu_inv and AmBKt.

    Raises
    ------
    vesk.Error
        When the library refuses the model, weights or rho.
    """
    module = _module_for(A, B, horizon, scalar, stage_cache, {})
    return module.compute_cache(A, B, Q, R, rho, S=S)


def reference_window(reference, k, horizon=None):
    """Rows k .. k + horizon - 1 of a reference, its last row repeated for
    those past the end.

    Parameters
    ----------
    reference : array_like, shape (rows, columns)
        One row per time step, at least one row.
    k : int
        The first row, 0 or more.
    horizon : int, optional
        Rows in the window; None: this build's ``HORIZON``.

    Returns
    -------
    numpy.ndarray, shape (horizon, columns)
        A new float64 array: ``xref`` for ``Solver.solve`` at step k.
    """
    if horizon is None:
        if _native is None:
            raise TypeError("horizon= is needed: this vesk has no shape of its own")
        return _native.reference_window(reference, k)
    if isinstance(horizon, bool) or not isinstance(horizon, (int, _np.integer)) or horizon < 1:
        raise ValueError(f"horizon must be a whole number of at least 1, got {horizon!r}")
    if _native is not None:
        # The build's checks on reference and k, then the rows for this horizon.
        _native.reference_window(reference, k)
    given = _np.asarray(reference, dtype=float)
    if given.ndim != 2 or min(given.shape) < 1:
        raise ValueError(f"reference must have shape (rows, columns), got {given.shape}")
    if isinstance(k, bool) or not isinstance(k, (int, _np.integer)) or k < 0:
        raise ValueError(f"k must be an integer, 0 or more, got {k!r}")
    rows = _np.minimum(_np.arange(horizon) + min(int(k), given.shape[0] - 1), given.shape[0] - 1)
    return given[rows].copy()


def steady_state(A, B, y, *, C=None, weight=None, u=None, input_weight=None, affine=None,
                 x_min=None, x_max=None, u_min=None, u_max=None):
    """The steady state nearest a target, inside boxes, for a model.

    Solves exactly the small QP: minimise 1/2 sum w_i (C x - y)_i^2 +
    1/2 sum v_j (u - u_t)_j^2 subject to x = A x + B u + c and the boxes.
    A solver of the arrays' shape does it (``Solver.steady_state``): this
    build's when the shape is its own, else one built on demand as
    ``vesk.Solver`` builds one.

    Parameters
    ----------
    A : array_like, shape (n, n)
        The model's state matrix.
    B : array_like, shape (n, m), or (n,) with one input
        The model's input matrix.
    y : array_like, shape (k,)
        The output target, 1 <= k <= n; without C a state target (n,).
    C : array_like, shape (k, n), optional
        The output map (default: the identity).
    weight : float or array_like, shape (k,), optional
        Each output miss's weight, >= 0 (default 1).
    u : array_like, shape (m,), optional
        The input target (default zero).
    input_weight : float or array_like, shape (m,), optional
        Each input miss's weight, >= 0 (default 0: the inputs are free).
    affine : array_like, shape (n,), optional
        The constant term c of the model (default zero).
    x_min, x_max : float or array_like, shape (n,), optional
        The state box (default: open).
    u_min, u_max : float or array_like, shape (m,), optional
        The input box (default: open).

    Returns
    -------
    (x_ss, u_ss) : tuple of numpy.ndarray, shapes (n,) and (m,)

    Raises
    ------
    vesk.Error
        A target that is not finite, a negative weight, a steady state the
        target leaves undetermined, or none inside the boxes; a model whose
        LQR cache does not exist (its solver cannot be made).
    ValueError, TypeError
        Arrays of the wrong shape or type.

    Examples
    --------
    >>> x_ss, u_ss = vesk.steady_state(A, B, [1.0], C=[[1.0, 0.0]])
    """
    n, m = _shape_of(A, B)
    boxes = {key: value for key, value in
             (("x_min", x_min), ("x_max", x_max), ("u_min", u_min), ("u_max", u_max))
             if value is not None}
    # The cost weights do not enter the steady state; ones make a cache.
    Q, R = _np.ones(n), _np.ones(m)
    if _native is not None and RATE_LIMITED and (n, m) == (STATE_DIM - INPUT_DIM, INPUT_DIM):
        solver = _rate.Solver(_native, A, B, Q, R, rate_weight=1.0, **boxes)
    elif _native is not None and not RATE_LIMITED and (n, m) == (STATE_DIM, INPUT_DIM):
        solver = _native.Solver(A, B, Q, R, **boxes)
    else:
        scalar = _native.SCALAR if _native is not None else "double"
        solver = shape_module(n, m, 2, scalar, False).Solver(A, B, Q, R, **boxes)
    return solver.steady_state(y, C=C, weight=weight, u=u, input_weight=input_weight,
                               affine=affine)


from ._batch import load_shards, simulate, table  # noqa: E402
