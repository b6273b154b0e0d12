"""The exceptions every shape's module raises, defined once for all of them."""


class Error(ValueError):
    """A refusal of the library, with its sentence; .code is its VeskError code."""

    __module__ = "vesk"


class BuildError(RuntimeError):
    """A solver of a new shape could not be built: no compiler, no CMake, no
    sources, a shape beyond what fits, or the compiler's own failure (its log
    is named in the message)."""

    __module__ = "vesk"
