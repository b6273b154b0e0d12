"""The solver of a rate-limited build, in the user's variables.

The compiled tables solve the augmented problem: state z = [x; u_prev],
input du, u = u_prev + du, so that
    z' = [A B; 0 I] z + [B; I] du.
The input box is a state box on z's tail one knot later, the rate box is
the box on du, and R on u[k] is a state weight on z's tail at knot k + 1.
Here the user gives and gets x, u and their own boxes only.
"""

import numpy as np

INF = np.inf


def _rows(value, rows, cols, name):
    """A number, (cols,) or (rows, cols) as a new (rows, cols) float array."""
    a = np.asarray(value, dtype=float)
    if a.ndim == 0:
        return np.full((rows, cols), float(a))
    if a.shape == (cols,):
        return np.tile(a, (rows, 1))
    if a.shape == (rows, cols):
        return a.copy()
    raise ValueError(f"{name} must be a number, shape ({cols},) or shape ({rows}, {cols}), "
                     f"got {a.shape}")


def _vector(value, size, name):
    a = np.asarray(value, dtype=float)
    if a.ndim == 0:
        return np.full(size, float(a))
    if a.shape != (size,):
        raise ValueError(f"{name} must be a number or shape ({size},), got {a.shape}")
    return a.copy()


class Result:
    """The answer of one rate-limited solve, in the plant's variables.

    ``u`` (HORIZON - 1, m): the planned inputs, u_prev + the running sum of
    ``du``; ``du`` (HORIZON - 1, m): the planned changes, the solver's own
    inputs; ``x`` (HORIZON, n): the planned plant states; ``command`` (m,):
    u_prev + the first change inside the rate box, clipped to the first
    step's input box, which the plant receives. Every other field
    (``status``, ``iterations``, ``residuals``, ...) is the solve's own.
    """

    def __init__(self, native, n, u_prev, u_low, u_high):
        self._native = native
        self.du = np.array(native.u)
        self.u = u_prev + np.cumsum(self.du, axis=0)
        self.x = np.array(native.x)[:, :n]
        # As the firmware's loop applies it: the unpolished iterate meets
        # the boxes only to its tolerance.
        self.command = np.clip(u_prev + np.asarray(native.command), u_low, u_high)

    def __getattr__(self, name):
        return getattr(self._native, name)

    def __repr__(self):
        return f"<vesk rate-limited Result {self.status!r}, {self.iterations} iterations>"


class Solver:
    """A solver of the rate-limited QP, in the plant's variables.

    Made by ``vesk.Solver`` (without ``horizon=``) and
    ``vesk.Solver.from_problem()`` in a rate-limited build; see there. It
    takes the plant's A (n, n), B (n, m), Q (n,) and R (m,), the state box
    on x, the input box on u, and besides ``rate_weight`` (the weight of
    each change of input, more than 0: a number or (m,)), ``rate_min`` and
    ``rate_max`` (the box on u[k] - u[k-1]: a number, (m,) or
    (HORIZON - 1, m); open when absent).

    ``terminal_weight``: None or "lqr" as for ``vesk.Solver``; (n,) or
    (n, n), the plant's, with R on the last input added; or
    (n + m, n + m), the weight of [x; u] at the last knot, as
    ``vesk.problem()["terminal_weight"]``.
    """

    _rate_limited = True

    def __init__(self, module, A, B, Q, R, rho=None, *, rate_weight=None, rate_min=None,
                 rate_max=None, x_min=-INF, x_max=INF, u_min=-INF, u_max=INF,
                 state_bound_weight=None, terminal_weight=None, S=None, **keywords):
        if S is not None:
            raise ValueError("S, a cross term, needs a build without input-rate limits: here "
                             "u[k] is the previous input plus the change, a stage later")
        N, m, H = module.STATE_DIM, module.INPUT_DIM, module.HORIZON
        n = N - m
        self._n, self._m, self._H = n, m, H
        A = np.asarray(A, dtype=float)
        B = np.asarray(B, dtype=float)
        if m == 1 and B.shape == (n,):
            B = B.reshape(n, 1)
        if A.shape != (n, n):
            raise ValueError(f"A must have shape ({n}, {n}) (the plant's; this build adds the "
                             f"previous input itself), got {A.shape}")
        if B.shape != (n, m):
            raise ValueError(f"B must have shape ({n}, {m}), got {B.shape}")
        if rate_weight is None:
            raise ValueError("rate_weight is needed in a rate-limited build: the change of "
                             "input is the solver's input, and its weight must be more than 0")
        self._A, self._B = A.copy(), B.copy()
        Z = np.zeros((N, N))
        Z[:n, :n], Z[:n, n:], Z[n:, n:] = A, B, np.eye(m)
        Bz = np.vstack([B, np.eye(m)])
        Qz = np.r_[_vector(Q, n, "Q"), _vector(R, m, "R")]
        self._R = Qz[n:]
        # Boxes in the user's terms; the compiled ones follow from them.
        self._x_min = _rows(x_min, H, n, "x_min")
        self._x_max = _rows(x_max, H, n, "x_max")
        self._u_min = _rows(u_min, H - 1, m, "u_min")
        self._u_max = _rows(u_max, H - 1, m, "u_max")
        self._du_min = _rows(-INF if rate_min is None else rate_min, H - 1, m, "rate_min")
        self._du_max = _rows(INF if rate_max is None else rate_max, H - 1, m, "rate_max")
        weight = None
        if state_bound_weight is not None:
            weight = np.r_[_vector(state_bound_weight, n, "state_bound_weight"), np.zeros(m)]
        if terminal_weight is not None and not isinstance(terminal_weight, str):
            terminal_weight = self._terminal(terminal_weight)
        low, high = self._state_box()
        self._solver = module.Solver(Z, Bz, Qz, _vector(rate_weight, m, "rate_weight"), rho,
                                     x_min=low, x_max=high, u_min=self._du_min,
                                     u_max=self._du_max, state_bound_weight=weight,
                                     terminal_weight=terminal_weight, **keywords)

    def _terminal(self, value):
        n, m = self._n, self._m
        t = np.asarray(value, dtype=float)
        if t.shape == (n + m, n + m):
            return t
        if t.shape == (n,):
            t = np.diag(t)
        if t.shape != (n, n):
            raise ValueError(f"terminal_weight must be None, \"lqr\", shape ({n},), ({n}, {n}) "
                             f"or ({n + m}, {n + m}), got {t.shape}")
        full = np.zeros((n + m, n + m))
        full[:n, :n] = t
        full[n:, n:] = np.diag(self._R)
        return full

    def _state_box(self):
        """z's box per knot: x's, and on the tail the input box of the
        step before; knot 0's tail is u_prev, held, so it is open."""
        n, m, H = self._n, self._m, self._H
        low = np.full((H, n + m), -INF)
        high = np.full((H, n + m), INF)
        low[:, :n], high[:, :n] = self._x_min, self._x_max
        low[1:, n:], high[1:, n:] = self._u_min, self._u_max
        return low, high

    def solve(self, x0, xref, uref=None, affine=None, u_prev=None):
        """Solves the rate-limited QP from x0 and the input before, u_prev.

        Parameters
        ----------
        x0 : array_like, shape (n,)
            The measured plant state.
        xref : array_like, shape (HORIZON, n)
            The state reference, one row per knot.
        uref : array_like, shape (HORIZON - 1, m) or (m,), optional
            The input reference; None: zero.
        affine : array_like, shape (HORIZON - 1, n) or (n,), optional
            The affine term c of the plant, x[k+1] = A x[k] + B u[k] + c[k];
            None: zero.
        u_prev : array_like, shape (m,)
            The input applied at the step before: the first change is
            counted, and limited, from it. Required.

        Returns
        -------
        Result
            ``u``, ``du``, ``x``, ``command`` in the plant's variables.
        """
        n, m, H = self._n, self._m, self._H
        if u_prev is None:
            raise ValueError("u_prev is needed in a rate-limited build: the input applied at the "
                             "step before, from which the first change is counted")
        u_prev = np.asarray(u_prev, dtype=float)
        if u_prev.shape != (m,):
            raise ValueError(f"u_prev must have shape ({m},), got {u_prev.shape}")
        x0 = np.asarray(x0, dtype=float)
        if x0.shape != (n,):
            raise ValueError(f"x0 must have shape ({n},), got {x0.shape}")
        xref = np.asarray(xref, dtype=float)
        if xref.shape != (H, n):
            raise ValueError(f"xref must have shape ({H}, {n}), got {xref.shape}")
        if uref is None:
            uref = np.zeros((H - 1, m))
        uref = np.asarray(uref, dtype=float)
        if uref.shape == (m,):
            uref = np.tile(uref, (H - 1, 1))
        if uref.shape != (H - 1, m):
            raise ValueError(f"uref must have shape ({H - 1}, {m}) or ({m},), got {uref.shape}")
        # z's tail at knot k is u[k-1], aimed at the input reference of that
        # step; knot 0's is held, and takes step 0's. The change aims at 0.
        zref = np.empty((H, n + m))
        zref[:, :n] = xref
        zref[0, n:] = uref[0]
        zref[1:, n:] = uref
        # The previous input's rows of z have no term.
        zaffine = None
        if affine is not None:
            affine = np.asarray(affine, dtype=float)
            if affine.shape == (n,):
                affine = np.tile(affine, (H - 1, 1))
            if affine.shape != (H - 1, n):
                raise ValueError(f"affine must have shape ({H - 1}, {n}) or ({n},), "
                                 f"got {affine.shape}")
            zaffine = np.zeros((H - 1, n + m))
            zaffine[:, :n] = affine
        native = self._solver.solve(np.r_[x0, u_prev], zref, affine=zaffine)
        return Result(native, n, u_prev, self._u_min[0], self._u_max[0])

    def solve_batch(self, *args, **kwargs):
        raise TypeError("solve_batch is not offered in a rate-limited build: call solve for "
                        "each item with its u_prev")

    def _closed_loops(self, *args, **kwargs):
        raise TypeError("vesk.simulate is not offered in a rate-limited build: run the loop "
                        "with solve(x0, xref, uref, u_prev=...), as the docs show")

    def set_bounds(self, *, x_min=None, x_max=None, u_min=None, u_max=None, rate_min=None,
                   rate_max=None, state_bound_weight=None):
        """Changes the plant's boxes between solves, keeping the warm start.

        As ``vesk.Solver.set_bounds``, with ``rate_min`` and ``rate_max``
        for the box on each change of input; None leaves one unchanged.
        """
        n, m, H = self._n, self._m, self._H
        kept = (self._x_min, self._x_max, self._u_min, self._u_max, self._du_min, self._du_max)
        try:
            if x_min is not None:
                self._x_min = _rows(x_min, H, n, "x_min")
            if x_max is not None:
                self._x_max = _rows(x_max, H, n, "x_max")
            if u_min is not None:
                self._u_min = _rows(u_min, H - 1, m, "u_min")
            if u_max is not None:
                self._u_max = _rows(u_max, H - 1, m, "u_max")
            if rate_min is not None:
                self._du_min = _rows(rate_min, H - 1, m, "rate_min")
            if rate_max is not None:
                self._du_max = _rows(rate_max, H - 1, m, "rate_max")
            weight = None
            if state_bound_weight is not None:
                weight = np.r_[_vector(state_bound_weight, n, "state_bound_weight"), np.zeros(m)]
            low, high = self._state_box()
            self._solver.set_bounds(x_min=low, x_max=high, u_min=self._du_min,
                                    u_max=self._du_max, state_bound_weight=weight)
        except Exception:
            # The compiled solver keeps its old bounds on a refusal; so do these.
            (self._x_min, self._x_max, self._u_min, self._u_max, self._du_min,
             self._du_max) = kept
            raise

    def steady_state(self, y, *, C=None, weight=None, u=None, input_weight=None, affine=None):
        """The plant's steady state nearest a target, inside the boxes.

        As ``vesk.Solver.steady_state``, in the plant's variables: y is the
        plant's output (or state) target, u the input target; the steady
        change of input is 0. Returns (x_ss (n,), u_ss (m,)).
        """
        n, m = self._n, self._m
        C = np.eye(n) if C is None else np.asarray(C, dtype=float)
        y = np.asarray(y, dtype=float)
        if C.ndim != 2 or C.shape[1] != n:
            raise ValueError(f"C must have shape (k, {n}), got {C.shape}")
        k = C.shape[0]
        if y.shape != (k,):
            raise ValueError(f"y must have shape ({k},), got {y.shape}")
        Cz = np.zeros((k + m, n + m))
        Cz[:k, :n], Cz[k:, n:] = C, np.eye(m)
        yz = np.r_[y, np.zeros(m) if u is None else _vector(u, m, "u")]
        wz = np.r_[np.ones(k) if weight is None else _vector(weight, k, "weight"),
                   np.zeros(m) if input_weight is None else _vector(input_weight, m,
                                                                    "input_weight")]
        cz = np.r_[np.zeros(n) if affine is None else _vector(affine, n, "affine"), np.zeros(m)]
        z, _ = self._solver.steady_state(yz, C=Cz, weight=wz, affine=cz)
        return z[:n].copy(), z[n:].copy()

    def shift_warm_start(self):
        self._solver.shift_warm_start()

    def reset(self):
        self._solver.reset()

    def check(self):
        self._solver.check()

    @property
    def rho(self):
        return self._solver.rho

    @property
    def state_bound_weight(self):
        return self._solver.state_bound_weight[:self._n]

    @property
    def augmented(self):
        """The compiled solver of z = [x; u_prev] and du underneath."""
        return self._solver


def problem(native):
    """The build's problem in the plant's variables, the tables under
    ``"augmented"``."""
    p = native.problem()
    m = native.INPUT_DIM
    n = native.STATE_DIM - m
    out = dict(p)
    out["augmented"] = p
    out["A"] = p["A"][:n, :n].copy()
    out["B"] = p["A"][:n, n:].copy()
    out["Q"], out["R"] = p["Q"][:n].copy(), p["Q"][n:].copy()
    out["x_min"], out["x_max"] = p["x_min"][:n].copy(), p["x_max"][:n].copy()
    out["u_min"], out["u_max"] = p["x_min"][n:].copy(), p["x_max"][n:].copy()
    out["rate_min"], out["rate_max"] = p["u_min"].copy(), p["u_max"].copy()
    out["rate_weight"] = p["R"].copy()
    out["state_bound_weight"] = p["state_bound_weight"][:n].copy()
    zref = p["reference"]
    out["reference"] = zref[:, :n].copy()
    # z's tail at step k + 1 aims at step k's input reference; the table
    # ends one step short, and its last row stands for the last step.
    out["input_reference"] = np.vstack([zref[1:, n:], zref[-1:, n:]])
    out["state_names"] = list(p["state_names"][:n])
    return out


def from_problem(native, overrides):
    p = problem(native)
    given = dict(A=p["A"], B=p["B"], Q=p["Q"], R=p["R"], rho=p["rho"], x_min=p["x_min"],
                 x_max=p["x_max"], u_min=p["u_min"], u_max=p["u_max"], rate_min=p["rate_min"],
                 rate_max=p["rate_max"], rate_weight=p["rate_weight"],
                 state_bound_weight=p["state_bound_weight"], polish=True)
    if "terminal_weight" in p:
        given["terminal_weight"] = p["terminal_weight"]
    given.update(overrides)
    A, B, Q, R, rho = (given.pop(key) for key in ("A", "B", "Q", "R", "rho"))
    return Solver(native, A, B, Q, R, rho, **given)
