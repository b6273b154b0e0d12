"""Many solves at once: batches on native threads, closed loops, Dask."""


def solve_batch(*args, **kwargs):
    raise NotImplementedError


def simulate(*args, **kwargs):
    raise NotImplementedError
