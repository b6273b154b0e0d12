"""Many solves at once: batches on native threads, closed loops, Dask, each
against one-at-a-time solves and a plain Python loop, to the bit."""

import os

import numpy as np
import pytest

import vesk

N, M, H = vesk.STATE_DIM, vesk.INPUT_DIM, vesk.HORIZON


def model(seed):
    rng = np.random.default_rng(seed)
    A = np.eye(N) + 0.05 * rng.standard_normal((N, N))
    B = rng.standard_normal((N, M))
    return A, B, rng.uniform(0.5, 2.0, N), rng.uniform(0.5, 2.0, M)


SETTINGS = dict(u_min=-0.4, u_max=0.4, x_min=-5.0, x_max=5.0, max_iterations=4000)


def items(seed, count):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, (count, N)), rng.uniform(-0.5, 0.5, (count, H, N)),
            rng.uniform(-0.1, 0.1, (count, H - 1, M)))


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_a_batch_is_one_at_a_time_solves_to_the_bit(threads):
    A, B, Q, R = model(1)
    x0s, xrefs, urefs = items(2, 13)
    s = vesk.Solver(A, B, Q, R, **SETTINGS)
    warm_up = (x0s[0], xrefs[0])
    s.solve(*warm_up)  # the items start from this warm start
    batch = s.solve_batch(x0s, xrefs, urefs, threads=threads)
    for i in range(len(x0s)):
        alone = vesk.Solver(A, B, Q, R, **SETTINGS)
        alone.solve(*warm_up)
        r = alone.solve(x0s[i], xrefs[i], urefs[i])
        assert (batch["iterations"][i], batch["code"][i], batch["status"][i],
                batch["polished"][i]) == (r.iterations, r.code, r.status, r.polished), i
        for field in ("u", "x", "command", "residuals"):
            np.testing.assert_array_equal(batch[field][i], getattr(r, field), err_msg=field)
        assert tuple(batch["polish_work"][i]) == r.polish_work
    # The solver is as it was: its next solve is the lone one's.
    again = vesk.Solver(A, B, Q, R, **SETTINGS)
    again.solve(*warm_up)
    np.testing.assert_array_equal(s.solve(x0s[1], xrefs[1]).u, again.solve(x0s[1], xrefs[1]).u)


def test_a_shared_reference_is_each_items_and_refusals_name_the_item():
    A, B, Q, R = model(3)
    x0s, xrefs, _ = items(4, 6)
    s = vesk.Solver(A, B, Q, R, **SETTINGS)
    shared = s.solve_batch(x0s, xrefs[0], np.full(M, 0.05))
    stacked = s.solve_batch(x0s, np.broadcast_to(xrefs[0], xrefs.shape),
                            np.full((6, H - 1, M), 0.05))
    np.testing.assert_array_equal(shared["u"], stacked["u"])
    huge = xrefs.copy()
    huge[4, 2, 0] = 2 * vesk.INFINITE_BOUND
    with pytest.raises(vesk.Error) as caught:
        s.solve_batch(x0s, huge)
    assert caught.value.index == 4 and str(caught.value).startswith("item 4: ")
    with pytest.raises(ValueError, match=r"xrefs must have shape"):
        s.solve_batch(x0s, xrefs[:5])
    with pytest.raises(ValueError, match="threads must be 1 or more"):
        s.solve_batch(x0s, xrefs, threads=0)


def python_loop(solver, x0, reference, steps, uref, w, A, B):
    """The closed loop as a user writes it, the plant's sums as plain loops
    in the order the compiled loop takes them."""
    x, states, inputs, codes = list(x0), [list(x0)], [], []
    for k in range(steps):
        r = solver.solve(np.array(x), vesk.reference_window(reference, k),
                         vesk.reference_window(uref, k)[:-1])
        u = [float(v) for v in r.command]
        nxt = []
        for i in range(N):
            total = 0.0
            for j in range(N):
                total += float(A[i, j]) * x[j]
            for j in range(M):
                total += float(B[i, j]) * u[j]
            nxt.append(total + float(w[k, i]))
        solver.shift_warm_start()
        x = nxt
        states.append(x)
        inputs.append(u)
        codes.append(r.code)
    return np.array(states), np.array(inputs), np.array(codes)


def scenarios(seed, count, steps):
    rng = np.random.default_rng(seed)
    A, B, Q, R = model(seed)
    reference = rng.uniform(-0.5, 0.5, (steps - 3, N))  # shorter: its last row is held
    uref = rng.uniform(-0.05, 0.05, (steps - 3, M))
    return dict(model=(A, B, Q, R), x0s=rng.uniform(-1, 1, (count, N)), reference=reference,
                input_reference=uref, disturbances=0.01 * rng.standard_normal((count, steps, N)),
                plant_A=A + 0.01 * rng.standard_normal((count, N, N)))


def test_simulate_is_the_python_loop_to_the_bit_on_any_threads_and_chunks():
    steps = 12
    case = scenarios(5, 5, steps)
    A, B, Q, R = case.pop("model")
    s = vesk.Solver(A, B, Q, R, **SETTINGS)
    runs = [vesk.simulate(s, steps=steps, threads=t, chunk=c, **case)
            for t, c in ((1, None), (3, None), (2, 2))]
    for run in runs[1:]:
        for field in ("x", "u", "iterations", "code", "status"):
            np.testing.assert_array_equal(run[field], runs[0][field], err_msg=field)
    out = runs[0]
    assert out["x"].shape == (5, steps + 1, N) and out["u"].shape == (5, steps, M)
    for i in range(5):
        alone = vesk.Solver(A, B, Q, R, **SETTINGS)
        states, inputs, codes = python_loop(alone, case["x0s"][i], case["reference"], steps,
                                            case["input_reference"], case["disturbances"][i],
                                            case["plant_A"][i], B)
        np.testing.assert_array_equal(out["x"][i], states)
        np.testing.assert_array_equal(out["u"][i], inputs)
        np.testing.assert_array_equal(out["code"][i], codes)


def test_shards_hold_the_same_arrays(tmp_path):
    pytest.importorskip("tqdm")
    case = scenarios(6, 7, 6)
    A, B, Q, R = case.pop("model")
    s = vesk.Solver(A, B, Q, R, **SETTINGS)
    whole = vesk.simulate(s, steps=6, **case)
    paths = vesk.simulate(s, steps=6, chunk=3, shards=tmp_path, progress=True, **case)
    assert [p.name for p in paths] == ["part-00000.npz", "part-00001.npz", "part-00002.npz"]
    joined = vesk.load_shards(paths)
    for field, value in whole.items():
        np.testing.assert_array_equal(joined[field], value, err_msg=field)


def test_a_solver_from_its_bytes_is_the_same_solver():
    A, B, Q, R = model(7)
    x0s, xrefs, _ = items(8, 2)
    s = vesk.Solver(A, B, Q, R, **SETTINGS)
    s.set_bounds(u_max=0.3)
    s.solve(x0s[0], xrefs[0])
    copy = type(s)._from_state(s._state())
    a, b = s.solve(x0s[1], xrefs[1]), copy.solve(x0s[1], xrefs[1])
    assert (a.iterations, a.status) == (b.iterations, b.status)
    np.testing.assert_array_equal(a.u, b.u)
    with pytest.raises(ValueError, match="state must be"):
        type(s)._from_state(b"short")


def test_dask_workers_give_the_local_bits():
    distributed = pytest.importorskip("distributed")
    case = scenarios(9, 6, 8)
    A, B, Q, R = case.pop("model")
    s = vesk.Solver(A, B, Q, R, **SETTINGS)
    s.solve(case["x0s"][0], vesk.reference_window(case["reference"], 0))  # a warm start to ship
    # A shape built on demand, which each worker finds through the cache.
    rng = np.random.default_rng(11)
    other = vesk.Solver(np.eye(2) + 0.1 * np.eye(2, k=1), [[0.0], [0.1]], [1.0, 1.0], [0.5],
                        horizon=6, u_min=-1, u_max=1)
    other_case = dict(x0s=rng.uniform(-1, 1, (5, 2)), reference=np.zeros((3, 2)),
                      disturbances=0.01 * rng.standard_normal((5, 8, 2)))
    local = [vesk.simulate(s, steps=8, threads=2, **case),
             vesk.simulate(other, steps=8, **other_case)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert os.getpid() not in client.run(os.getpid).values()  # other processes
        # Twice: a second call once lost its scattered data to the first's release.
        runs = [(0, vesk.simulate(s, steps=8, client=client, chunk=2, **case)) for _ in range(2)]
        runs.append((1, vesk.simulate(other, steps=8, client=client, chunk=2, **other_case)))
    for which, remote in runs:
        for field, value in local[which].items():
            np.testing.assert_array_equal(remote[field], value, err_msg=field)


def test_the_table_is_the_arrays_row_by_row():
    case = scenarios(10, 3, 4)
    A, B, Q, R = case.pop("model")
    out = vesk.simulate(vesk.Solver(A, B, Q, R, **SETTINGS), steps=4, **case)
    columns = vesk.table(out)
    assert {len(c) for c in columns.values()} == {3 * 4}
    for row in range(3 * 4):
        s, k = divmod(row, 4)
        assert (columns["scenario"][row], columns["step"][row]) == (s, k)
        assert [columns[f"x{i}"][row] for i in range(N)] == list(out["x"][s, k])
        assert [columns[f"u{j}"][row] for j in range(M)] == list(out["u"][s, k])
        assert columns["status"][row] == out["status"][s, k]
