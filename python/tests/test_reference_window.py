"""vesk.reference_window: the window of step k, its rows past the end of the
reference held at the last one, and what it refuses."""

import re

import numpy as np
import pytest

import vesk

H = vesk.HORIZON


def table(rows, columns=3):
    return np.arange(rows * columns, dtype=float).reshape(rows, columns)


@pytest.mark.parametrize("rows,k", [
    (H + 5, 0), (H + 5, 5), (H + 5, 6), (H + 5, H + 4), (H + 5, H + 5), (H + 5, 10**6),
    (H + 5, 2**70), (H, 0), (3, 1), (1, 0),
], ids=lambda v: str(v))
def test_the_window_is_rows_k_on_then_the_last_row_again(rows, k):
    reference = table(rows)
    inside = reference[k:k + H]
    expected = np.concatenate([inside, np.repeat(reference[-1:], H - len(inside), axis=0)])
    window = vesk.reference_window(reference, k)
    assert window.dtype == np.float64 and window.shape == (H, 3)
    assert np.array_equal(window, expected)


def test_it_takes_what_numpy_converts_and_returns_a_copy():
    reference = [[1, 2], [3, 4]]  # a list of integers
    window = vesk.reference_window(reference, np.int64(1))
    assert np.array_equal(window, np.tile([3.0, 4.0], (H, 1)))
    source = table(H + 2)
    window = vesk.reference_window(reference=source[::-1], k=0)  # a strided view
    assert np.array_equal(window, source[::-1][:H])
    window[:] = -1
    assert source.min() == 0, "the window is the caller's, not a view of the reference"
    # An input reference's window less its last row is the step's uref.
    assert vesk.reference_window(table(4, 2), 3)[:-1].shape == (H - 1, 2)


@pytest.mark.parametrize("reference,k,error,message", [
    (table(4), 1.5, TypeError, "k must be an integer, got 1.5"),
    (table(4), 2.0, TypeError, "k must be an integer, got 2.0"),
    (table(4), True, TypeError, "k must be an integer, got True"),
    (table(4), np.bool_(False), TypeError, "k must be an integer, got "),
    (table(4), "1", TypeError, "k must be an integer, got '1'"),
    (table(4), None, TypeError, "k must be an integer, got None"),
    (table(4), -1, ValueError, "k must be 0 or more, got -1"),
    (table(4), -2**70, ValueError, f"k must be 0 or more, got {-2**70}"),
    ("abc", 0, TypeError, "reference must be an array of real numbers, got dtype <U3"),
    ([[1j]], 0, TypeError, "reference must be an array of real numbers, got dtype complex128"),
    (None, 0, TypeError, "reference must be an array of real numbers"),
    ([1.0, 2.0], 0, ValueError, "reference must have shape (rows, columns) with at least one of "
                                "each, got (2,)"),
    (np.zeros((0, 3)), 0, ValueError, "got (0, 3)"),
    (np.zeros((2, 0)), 0, ValueError, "got (2, 0)"),
    (np.zeros((2, 3, 1)), 0, ValueError, "got (2, 3, 1)"),
    (5.0, 0, ValueError, "got ()"),
], ids=["float k", "whole float k", "bool k", "numpy bool k", "string k", "no k", "negative k",
        "very negative k", "strings", "complex", "None", "one dimension", "no rows",
        "no columns", "three dimensions", "a number"])
def test_a_bad_argument_is_named_with_its_value(reference, k, error, message):
    with pytest.raises(error, match=re.escape(message)):
        vesk.reference_window(reference, k)
