"""Closed loops by the thousand: on native threads here, or over Dask.

The loops themselves run in the compiled module (``Solver._closed_loops``),
one scenario per thread at a time, with the GIL released; this file cuts
the scenarios into chunks, for a progress bar, for Dask's workers and for
results written to disk as they come.
"""

import importlib
import os
import pathlib

import numpy as np

_FIELDS = ("x", "u", "iterations", "code", "polished", "status")


def _per_scenario(value, count, item_ndim):
    """Whether an optional array holds one item per scenario."""
    return value is not None and np.ndim(value) == item_ndim + 1 and np.shape(value)[0] == count


def _chunk_of(value, count, item_ndim, part):
    return np.asarray(value)[part] if _per_scenario(value, count, item_ndim) else value


def _module_identity(solver):
    module = type(solver).__module__
    m = importlib.import_module(module)
    return module, (m.STATE_DIM, m.INPUT_DIM, m.HORIZON, m.SCALAR, bool(m.STAGE_CACHE))


_worker_modules = {}


def _module_on_worker(name, shape):
    """The compiled module on a Dask worker: the build's own, or the shape's
    through the worker's cache (built there when first needed)."""
    if name not in _worker_modules:
        if name == "vesk._native":
            module = importlib.import_module(name)
        else:
            from ._shapes import shape_module
            module = shape_module(*shape)
        if module.__name__ != name:
            raise RuntimeError(f"the worker's vesk builds {module.__name__} for this shape, the "
                               f"client's {name}: install the same vesk on both")
        _worker_modules[name] = module
    return _worker_modules[name]


def _run_chunk(name, shape, state, threads, arguments):
    """One chunk on a Dask worker: the solver rebuilt from its bytes."""
    module = _module_on_worker(name, shape)
    solver = module.Solver._from_state(state)
    return solver._closed_loops(threads=threads, **arguments)


def _write_shard(folder, index, result):
    path = pathlib.Path(folder) / f"part-{index:05d}.npz"
    partial = path.with_suffix(f".{os.getpid()}.partial.npz")
    np.savez(partial, **result)
    os.replace(partial, path)  # a reader sees whole shards only
    return path


def simulate(solver, x0s, reference, steps=None, *, input_reference=None, disturbances=None,
             plant_A=None, plant_B=None, threads=None, chunk=None, progress=False, client=None,
             shards=None):
    """Closed loops of one controller for a batch of scenarios.

    At each step k of each scenario: the windows of the references from row
    k (the last row held past the end), the solve from the plant's state,
    the clipped command, the plant's step x = A x + B u + w[k], and the shift
    of the warm start. Every scenario starts from the solver as it stands
    (its warm start and bounds), independently of the others, so that the
    answers are the same bits on any number of threads, chunks or workers.

    Parameters
    ----------
    solver : Solver
        The controller; it is left as it was.
    x0s : array_like, shape (scenarios, n)
        The plant's initial state in each scenario.
    reference : array_like, shape (rows, n)
        The state reference, one row per step, for all scenarios.
    steps : int, optional
        Steps per loop; None: one per row of the reference.
    input_reference : array_like, shape (rows, m), optional
        The input reference, one row per step; None: zero.
    disturbances : array_like, shape (steps, n) or (scenarios, steps, n), optional
        Added to the plant's next state at each step: the same for all
        scenarios, or one sequence each. None: none.
    plant_A : array_like, shape (n, n) or (scenarios, n, n), optional
        The plant's state matrix where it differs from the controller's
        model (model errors); None: the solver's own.
    plant_B : array_like, shape (n, m) or (scenarios, n, m), optional
        The plant's input matrix, likewise.
    threads : int, optional
        Native threads per process (on each Dask worker, too); None: one
        per core.
    chunk : int, optional
        Scenarios per call; None: all at once locally, and about four
        chunks per Dask worker thread on a cluster.
    progress : bool, optional
        A tqdm progress bar over the chunks (tqdm must be installed).
    client : dask.distributed.Client, optional
        Spread the chunks over this client's workers. Each finds or builds
        the solver's shape through its own cache, and gets the solver's
        records as bytes, so its answers are those of a local run.
    shards : str or path-like, optional
        A folder: each chunk's result is written there as
        ``part-NNNNN.npz`` as soon as it is done, and the list of paths is
        returned in place of the arrays, for results larger than memory.

    Returns
    -------
    dict of numpy.ndarray, or list of pathlib.Path
        ``x`` (scenarios, steps + 1, n) the plant's states, ``u``
        (scenarios, steps, m) the commands applied, and per step
        ``iterations``, ``code``, ``polished`` and ``status`` (scenarios,
        steps). With ``shards``: the shards' paths, in order, each holding
        these arrays for its scenarios.
    """
    x0s = np.asarray(x0s, dtype=float)
    if x0s.ndim != 2:
        raise ValueError(f"x0s must have shape (scenarios, n), got {x0s.shape}")
    count = x0s.shape[0]
    if steps is None:
        steps = np.shape(reference)[0]
    if chunk is None:
        if client is not None:
            workers = max(1, sum(client.nthreads().values()))
            chunk = max(1, -(-count // (4 * workers)))
        else:
            chunk = max(count, 1)
    if isinstance(chunk, bool) or not isinstance(chunk, (int, np.integer)) or chunk < 1:
        raise ValueError(f"chunk must be a whole number of at least 1, got {chunk!r}")
    parts = [slice(start, min(start + chunk, count)) for start in range(0, count, chunk)]
    if not parts:
        parts = [slice(0, 0)]

    def arguments(part):
        return dict(x0s=x0s[part], reference=reference, steps=steps,
                    input_reference=input_reference,
                    disturbances=_chunk_of(disturbances, count, 2, part),
                    plant_A=_chunk_of(plant_A, count, 2, part),
                    plant_B=_chunk_of(plant_B, count, 2, part))

    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=count, unit="loop")
    if shards is not None:
        pathlib.Path(shards).mkdir(parents=True, exist_ok=True)
    results = [None] * len(parts)

    def done(index, result):
        results[index] = _write_shard(shards, index, result) if shards is not None else result
        if bar is not None:
            bar.update(parts[index].stop - parts[index].start)

    try:
        if client is None:
            for index, part in enumerate(parts):
                done(index, solver._closed_loops(threads=threads, **arguments(part)))
        else:
            from distributed import as_completed
            name, shape = _module_identity(solver)
            # Keys of their own (hash=False): a key shared with an earlier call
            # could be released under this one as that call's futures go.
            state = client.scatter(solver._state(), broadcast=True, hash=False)
            shared = {key: client.scatter(value, broadcast=True, hash=False)
                      for key, value in (("reference", reference),
                                         ("input_reference", input_reference))
                      if value is not None}
            futures = {}
            for index, part in enumerate(parts):
                given = {**arguments(part), **shared}
                future = client.submit(_run_chunk, name, shape, state, threads, given,
                                       pure=False)
                futures[future] = index
            for future in as_completed(futures):
                done(futures[future], future.result())
                future.release()
    finally:
        if bar is not None:
            bar.close()
    if shards is not None:
        return results
    return {field: np.concatenate([r[field] for r in results]) for field in _FIELDS}


def load_shards(paths):
    """The arrays of ``simulate(..., shards=)``'s paths, joined in order.

    Parameters
    ----------
    paths : list of path-like
        As simulate returned them.

    Returns
    -------
    dict of numpy.ndarray
    """
    loaded = [np.load(path) for path in paths]
    return {field: np.concatenate([part[field] for part in loaded]) for field in _FIELDS}


def table(result, state_names=None, input_names=None):
    """simulate's arrays as long-form columns, one row per scenario and step.

    Parameters
    ----------
    result : dict of numpy.ndarray
        What ``simulate`` (or ``load_shards``) returned.
    state_names, input_names : list of str, optional
        Column names of the states and inputs; None: ``x0, x1, ...`` and
        ``u0, u1, ...``.

    Returns
    -------
    dict of numpy.ndarray
        1-D columns of equal length, for ``pandas.DataFrame(vesk.table(r))``:
        ``scenario``, ``step``, the state at the step's start, the command
        applied, ``iterations``, ``code``, ``polished`` and ``status``.
    """
    x, u = result["x"], result["u"]
    scenarios, steps = u.shape[:2]
    states = state_names or [f"x{i}" for i in range(x.shape[2])]
    inputs = input_names or [f"u{j}" for j in range(u.shape[2])]
    if len(states) != x.shape[2] or len(inputs) != u.shape[2]:
        raise ValueError(f"state_names and input_names must have {x.shape[2]} and {u.shape[2]} "
                         f"names, got {len(states)} and {len(inputs)}")
    columns = {"scenario": np.repeat(np.arange(scenarios), steps),
               "step": np.tile(np.arange(steps), scenarios)}
    for i, name in enumerate(states):
        columns[name] = x[:, :steps, i].ravel()
    for j, name in enumerate(inputs):
        columns[name] = u[:, :, j].ravel()
    for field in ("iterations", "code", "polished", "status"):
        columns[field] = result[field].ravel()
    return columns
