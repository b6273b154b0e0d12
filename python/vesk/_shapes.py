"""Compiled modules per shape: found in a cache folder, or built there once.

The solver's dimensions are fixed when it is compiled (no heap, fixed-size
matrices), so each (n, m, horizon, scalar, cache kind) is a module of its
own, with a name of its own so that several live in one process. The name
holds a hash of the library's sources and of the interpreter, so that a new
version builds anew instead of loading a stale module.
"""

import fcntl
import hashlib
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import threading
import time

from ._error import BuildError
from ._sources import source_files

# Eigen refuses a fixed-size matrix over 128 KB; the largest the library
# holds are n x 2n doubles (the Riccati setup) and n x horizon trajectories.
_EIGEN_LIMIT = 128 * 1024
SCALARS = ("double", "float")

_loaded = {}  # name: module, for this process
_loading = threading.Lock()


def cache_dir():
    """The folder of built shapes: $VESK_CACHE_DIR, else $XDG_CACHE_HOME/vesk,
    else ~/.cache/vesk."""
    given = os.environ.get("VESK_CACHE_DIR")
    if given:
        return pathlib.Path(given)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "vesk"


def source_dir():
    """The library's sources: $VESK_SOURCE_DIR, those shipped in the installed
    package, the build tree's record of its checkout, or the checkout this
    file lies in."""
    here = pathlib.Path(__file__).resolve().parent
    candidates = []
    if os.environ.get("VESK_SOURCE_DIR"):
        candidates.append(pathlib.Path(os.environ["VESK_SOURCE_DIR"]))
    candidates.append(here / "_source")
    try:
        from . import _where
        candidates.append(pathlib.Path(_where.SOURCE_DIR))
    except ImportError:
        pass
    candidates.append(here.parent.parent)
    for candidate in candidates:
        if (candidate / "include" / "vesk.h").is_file() and (candidate / "CMakeLists.txt").is_file():
            return candidate
    raise BuildError("building a solver of a new shape needs the vesk sources, and none were "
                     "found beside the package; install vesk with pip, or set VESK_SOURCE_DIR "
                     "to a checkout")


_keys = {}


def _cpu():
    """The CPU's instruction sets: a module compiled for one machine's
    -march=native may not run on another sharing the cache folder."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith(("flags", "Features")):
                    return line
    except OSError:
        pass
    return ""


def source_key(root):
    """A hash of the sources, the interpreter and the compiler's settings."""
    root = pathlib.Path(root)
    if root in _keys:
        return _keys[root]
    digest = hashlib.sha256()
    for name in source_files(root):
        digest.update(name.encode() + b"\0" + (root / name).read_bytes() + b"\0")
    for part in (sysconfig.get_config_var("EXT_SUFFIX") or "", sys.version,
                 os.environ.get("CXX", ""), os.environ.get("CXXFLAGS", ""),
                 os.environ.get("VESK_ARCH", "native"), _cpu()):
        digest.update(part.encode() + b"\0")
    _keys[root] = digest.hexdigest()
    return _keys[root]


def check_shape(n, m, horizon, scalar):
    """Refuses, with a sentence, a shape the library cannot be compiled for."""
    for name, value, least in (("states", n, 1), ("inputs", m, 1), ("horizon", horizon, 2)):
        # numpy's integers pass; a bool or a float is more likely a mistake.
        if isinstance(value, bool) or not hasattr(value, "__index__") or value < least:
            raise ValueError(f"{name} must be a whole number of at least {least}, got {value!r}")
    if scalar not in SCALARS:
        raise ValueError(f"scalar must be 'double' or 'float', got {scalar!r}")
    largest = max(n * 2 * n, n * horizon, m * horizon, n * m) * 8  # the setup is in double
    if largest > _EIGEN_LIMIT:
        raise ValueError(f"a shape of {n} states, {m} inputs and horizon {horizon} is beyond what "
                         f"fits: the solver's fixed-size matrices would hold {largest} bytes, and "
                         f"the limit is {_EIGEN_LIMIT} (at most 90 states, and states or inputs "
                         f"times the horizon at most 16384)")


def module_name(n, m, horizon, scalar, stage_cache, key):
    kind = "stage" if stage_cache else "stationary"
    return f"_n{n}m{m}h{horizon}_{scalar}_{kind}_{key[:16]}"


def _extension_path(folder, name):
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = folder / (name + suffix)
        if path.is_file():
            return path
    return None


def _run(command, log):
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    done = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, check=False)
    return done.returncode


def _compiler():
    given = os.environ.get("CXX")
    if given:
        return shutil.which(given.split()[0])
    for name in ("c++", "g++", "clang++"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def build(n, m, horizon, scalar, stage_cache, name, folder, root, report=None):
    """Compiles the module `name` into folder/, through a build directory of
    its own; the caller holds the lock."""
    cmake = shutil.which("cmake")
    shape = (f"{n} state{'s' * (n != 1)}, {m} input{'s' * (m != 1)}, horizon {horizon}, "
             f"{scalar}")
    if cmake is None:
        raise BuildError(f"building the solver for {shape} needs CMake, and cmake is not on the "
                         "PATH (Debian: apt-get install cmake)")
    if _compiler() is None:
        raise BuildError(f"building the solver for {shape} needs a C++ compiler, and none was "
                         "found (set CXX, or Debian: apt-get install g++)")
    work = folder / ("build" + name)
    log_path = folder / (name + ".log")
    command = [cmake, "-S", str(root), "-B", str(work), "-DCMAKE_BUILD_TYPE=Release",
               "-DBUILD_TESTING=OFF", "-DVESK_PYTHON=ON", "-DVESK_SOLVER_ONLY=ON",
               f"-DVESK_STATE_DIM={n}", f"-DVESK_INPUT_DIM={m}", f"-DVESK_HORIZON={horizon}",
               f"-DVESK_SCALAR={scalar}", f"-DVESK_STAGE_CACHE={'ON' if stage_cache else 'OFF'}",
               f"-DVESK_PYTHON_MODULE_NAME={name}", f"-DPython_EXECUTABLE={sys.executable}",
               f"-DVESK_ARCH={os.environ.get('VESK_ARCH', 'native')}"]
    if shutil.which("ninja"):
        command += ["-G", "Ninja"]
    if report:
        report(f"vesk: building the solver for {shape} (once; it is kept in {folder})")
    start = time.monotonic()
    with open(log_path, "w") as log:
        ok = _run(command, log) == 0 and _run(
            [cmake, "--build", str(work), "--target", "vesk_python"], log) == 0
    text = log_path.read_text(errors="replace")
    if not ok:
        if "OBJECT_ALLOCATED_ON_STACK_IS_TOO_BIG" in text:
            raise BuildError(f"a shape of {shape} is beyond what fits: a fixed-size matrix of the "
                             f"solver is over Eigen's limit (the log: {log_path})")
        if "Could not find a package configuration file provided by \"pybind11\"" in text:
            raise BuildError(f"building the solver for {shape} needs pybind11's CMake files "
                             f"(Debian: apt-get install pybind11-dev); the log: {log_path}")
        if "Could not find a package configuration file provided by \"Eigen3\"" in text:
            raise BuildError(f"building the solver for {shape} needs Eigen 3.4 (Debian: "
                             f"apt-get install libeigen3-dev); the log: {log_path}")
        if "No CMAKE_CXX_COMPILER could be found" in text:
            raise BuildError(f"building the solver for {shape} needs a C++ compiler, and CMake "
                             f"found none; the log: {log_path}")
        raise BuildError(f"building the solver for {shape} failed; the compiler's log is "
                         f"{log_path}")
    built = _extension_path(work / "python" / "vesk", name)
    if built is None:
        raise BuildError(f"the build for {shape} made no module {name}; the log: {log_path}")
    # Copied beside its final name and renamed: a process that finds the
    # name finds a whole file.
    final = folder / built.name
    partial = folder / f"{built.name}.{os.getpid()}.partial"
    shutil.copyfile(built, partial)
    os.replace(partial, final)
    shutil.rmtree(work, ignore_errors=True)
    log_path.unlink(missing_ok=True)
    if report:
        report(f"vesk: built {name} in {time.monotonic() - start:.1f} s")
    return final


def _load(name, path):
    found = importlib.util.spec_from_file_location(f"vesk.{name}", path)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


def _tell(text):
    if os.environ.get("VESK_QUIET", "") in ("", "0"):
        print(text, file=sys.stderr, flush=True)


def shape_module(n, m, horizon, scalar="double", stage_cache=False, report=_tell):
    """The compiled module for a shape, loaded from the cache or built there.

    Parameters
    ----------
    n, m, horizon : int
        States, inputs, and knots in the horizon (at least 2).
    scalar : {"double", "float"}, optional
        The solver's real type.
    stage_cache : bool, optional
        A cache per stage (terminal weights, scaling, adaptive rho) or the
        stationary one.
    report : callable, optional
        Called with a line before and after a build (default: to stderr,
        unless VESK_QUIET=1); None: silent.

    Returns
    -------
    module
        With ``Solver``, ``compute_cache``, ``Cache``, ``Result`` and the
        shape's constants, as the build's own module.

    Safe under concurrent threads and processes: one builds while the others
    wait on the shape's lock, then load what it renamed into place.
    """
    check_shape(n, m, horizon, scalar)
    n, m, horizon = int(n), int(m), int(horizon)
    root = source_dir()
    name = module_name(n, m, horizon, scalar, bool(stage_cache), source_key(root))
    with _loading:
        if name in _loaded:
            return _loaded[name]
        folder = cache_dir()
        folder.mkdir(parents=True, exist_ok=True)
        path = _extension_path(folder, name)
        if path is None:
            with open(folder / (name + ".lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                try:
                    path = _extension_path(folder, name) or build(
                        n, m, horizon, scalar, bool(stage_cache), name, folder, root, report)
                finally:
                    fcntl.flock(lock, fcntl.LOCK_UN)
        _loaded[name] = _load(name, path)
        return _loaded[name]
