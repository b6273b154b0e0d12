// The Python module: numpy arrays in, the C functions of the library called,
// numpy arrays out. No solver code lives here; every array is checked for
// its shape before anything reads it, and every refusal of the library
// becomes vesk.Error with the library's sentence.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "vesk.h"
#if VESK_PYTHON_PROBLEM
#include "problem_data.h"
#endif

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
constexpr double INF = std::numeric_limits<double>::infinity();

// vesk.Error; the module holds it for the interpreter's life, and it is
// never released here (a static py::object would be, after the end).
PyObject* error_type = nullptr;

[[noreturn]] void raise(int code) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(vesk_error_message(code));
  error.attr("code") = code;
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

std::string shape_text(const Array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    text += std::to_string(a.shape(d));
    if (a.ndim() == 1 || d + 1 < a.ndim()) text += a.ndim() == 1 ? "," : ", ";
  }
  return text + ")";
}

// The value as C-ordered doubles. The dtype is looked at before the cast:
// forcecast alone would parse numeric strings and drop imaginary parts.
// Bool, integer and floating dtypes pass.
Array real_array(const py::object& value, const char* name) {
  if (Array::check_(value)) return py::reinterpret_borrow<Array>(value);
  const py::array given = py::array::ensure(value);
  if (!given || std::strchr("biuf", given.dtype().kind()) == nullptr) {
    PyErr_Clear();
    std::string text = std::string(name) + " must be an array of real numbers";
    if (given) text += ", got dtype " + py::str(given.dtype()).cast<std::string>();
    throw py::type_error(text);
  }
  Array a = Array::ensure(given);
  if (!a) throw py::error_already_set();  // out of memory: numpy's own error
  return a;
}

// A real array of exactly this shape (columns 0: a vector of `rows`).
Array checked(const py::object& value, const char* name, py::ssize_t rows, py::ssize_t cols) {
  Array a = real_array(value, name);
  const bool vector = cols == 0;
  const bool ok = vector ? a.ndim() == 1 && a.shape(0) == rows
                         : a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == cols;
  if (!ok) {
    const std::string expected =
        vector ? "(" + std::to_string(rows) + ",)"
               : "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
    throw py::value_error(std::string(name) + " must have shape " + expected + ", got " +
                          shape_text(a));
  }
  return a;
}

// numpy's C-ordered data as a fixed-size matrix of the same shape; Eigen
// insists that one-column shapes be column-major.
template <int Rows, int Cols>
using RowMajorMap = Eigen::Map<
    const Eigen::Matrix<double, Rows, Cols, Cols == 1 ? Eigen::ColMajor : Eigen::RowMajor>>;

// A matrix field from an array of its rows: (rows, cols), whatever cols is.
template <typename Matrix>
void read_matrix(const py::object& value, const char* name, Matrix& m) {
  const Array a = checked(value, name, m.rows(), m.cols());
  m = RowMajorMap<Matrix::RowsAtCompileTime, Matrix::ColsAtCompileTime>(a.data())
          .template cast<VeskScalar>();
}

// The value as a message quotes it: its repr, cut short.
std::string given_text(const py::handle& value) {
  std::string text;
  try {
    text = py::repr(value).cast<std::string>();
  } catch (const py::error_already_set&) {
    text = "a " + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
  }
  return text.size() <= 40 ? text : text.substr(0, 37) + "...";
}

// A scalar setting; what does not convert is a TypeError, as with arrays.
double real_number(const py::object& value, const char* name) {
  try {
    return value.cast<double>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string(name) + " must be a real number, got " + given_text(value));
  }
}

// rho=None: the library's default penalty (the per-stage build's adaptive
// rule moves it from there as it solves).
double given_rho(const py::object& value) {
  return value.is_none() ? VESK_DEFAULT_RHO : real_number(value, "rho");
}

// An int32 setting from what has __index__ (int, bool, numpy's integers); a
// float, even a whole one, is refused rather than truncated.
std::int32_t integer_setting(const py::object& value, const char* name) {
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be an integer, got " + given_text(value));
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max()) {
    throw py::value_error(std::string(name) + " must be an integer from -2147483648 to " +
                          "2147483647, got " + given_text(value));
  }
  return static_cast<std::int32_t>(n);
}

// A switch: True or False, numpy's bool, or the integers 0 and 1. Anything
// else that Python would call true (2.5, "no") is more likely a mistake.
bool switch_setting(const py::object& value, const char* name) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (py::isinstance(value, py::module_::import("numpy").attr("bool_"))) return value.cast<bool>();
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (index) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0 && (n == 0 || n == 1)) return n == 1;
  }
  PyErr_Clear();
  throw py::type_error(std::string(name) + " must be True or False, got " + given_text(value));
}

// A vector field from an array (rows,).
template <typename Vector>
void read_vector(const py::object& value, const char* name, Vector& v) {
  const Array a = checked(value, name, v.size(), 0);
  v = RowMajorMap<Vector::RowsAtCompileTime, 1>(a.data()).template cast<VeskScalar>();
}

// A weight of shape (size,), its diagonal, or (size, size): true for the
// matrix, made exactly symmetric when it is off by no more than rounding
// (the problem check refuses more).
template <typename Vector, typename Matrix>
bool read_weight(const py::object& value, const char* name, Vector& diagonal, Matrix& full) {
  const Array a = real_array(value, name);
  const py::ssize_t size = diagonal.size();
  if (a.ndim() != 2) {
    if (a.ndim() != 1 || a.shape(0) != size) {
      throw py::value_error(std::string(name) + " must have shape (" + std::to_string(size) +
                            ",) or (" + std::to_string(size) + ", " + std::to_string(size) +
                            "), got " + shape_text(a));
    }
    read_vector(a, name, diagonal);
    full = diagonal.asDiagonal();
    return false;
  }
  if (a.shape(0) != size || a.shape(1) != size) {
    throw py::value_error(std::string(name) + " must have shape (" + std::to_string(size) +
                          ",) or (" + std::to_string(size) + ", " + std::to_string(size) +
                          "), got " + shape_text(a));
  }
  read_matrix(a, name, full);
  const double largest = double(full.cwiseAbs().maxCoeff());
  if (double((full - full.transpose()).cwiseAbs().maxCoeff()) <= 1e-12 * largest) {
    const Matrix symmetric = (full + full.transpose()) * VeskScalar(0.5);
    full = symmetric;
  }
  diagonal = full.diagonal();
  return true;
}

// Q (n,) or (n, n), R (m,) or (m, m) and the cross term S, None or (n, m):
// full weights when either weight is a matrix or S is given, the
// diagonals alone as they have always been otherwise.
void read_weights(const py::object& Q, const py::object& R, const py::object& S,
                  VeskWorkspace& work) {
  const bool full_Q = read_weight(Q, "Q", work.Q, work.state_weight);
  const bool full_R = read_weight(R, "R", work.R, work.input_weight);
  work.cross_weight.setZero();
  if (!S.is_none()) read_matrix(S, "S", work.cross_weight);
  work.full_weights = full_Q || full_R || !S.is_none() ? 1 : 0;
  if (work.full_weights == 0) {
    work.state_weight.setZero();
    work.input_weight.setZero();
  }
}

// B is (n, m); with one input also (n,), which is how numpy often hands over
// a single column.
void read_input_matrix(const py::object& value,
                       Eigen::Matrix<VeskScalar, STATE_DIM, INPUT_DIM>& B) {
  if constexpr (INPUT_DIM == 1) {
    const Array a = real_array(value, "B");
    if (a.ndim() == 1) return read_vector(a, "B", B);
  }
  read_matrix(value, "B", B);
}

// A bound trajectory (one column per knot) from one number for every element
// and knot, one per element (rows,), or one row per knot (knots, rows).
// None leaves it as it is.
template <typename Trajectory>
void read_bound(const py::object& value, const char* name, Trajectory& bound) {
  if (value.is_none()) return;
  constexpr int rows = Trajectory::RowsAtCompileTime;
  constexpr int knots = Trajectory::ColsAtCompileTime;
  const Array a = real_array(value, name);
  if (a.ndim() == 0) {
    bound.setConstant(static_cast<VeskScalar>(*a.data()));
  } else if (a.ndim() == 1 && a.shape(0) == rows) {
    bound.colwise() = RowMajorMap<rows, 1>(a.data()).template cast<VeskScalar>();
  } else if (a.ndim() == 2 && a.shape(0) == knots && a.shape(1) == rows) {
    bound = RowMajorMap<knots, rows>(a.data()).transpose().template cast<VeskScalar>();
  } else {
    throw py::value_error(std::string(name) + " must be a number, shape (" + std::to_string(rows) +
                          ",) or shape (" + std::to_string(knots) + ", " + std::to_string(rows) +
                          "), got " + shape_text(a));
  }
}

// The soft state bounds' weight per element, the same at every knot: None or
// 0 keeps every box hard, a number is every element's, or one per element
// (n,). Each must be finite and not negative: a NaN would pass through the
// slack step unseen, and an infinite weight is a hard box spelled wrongly.
StateVector read_state_bound_weight(const py::object& value) {
  constexpr const char* name = "state_bound_weight";
  StateVector weight = StateVector::Zero();
  if (value.is_none()) return weight;
  const py::array given = py::array::ensure(value);
  if (!given || std::strchr("biuf", given.dtype().kind()) == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be None, a number or a (" +
                         std::to_string(STATE_DIM) + ",) array of real numbers, got " +
                         py::repr(value).cast<std::string>());
  }
  const Array a = real_array(given, name);
  if (a.ndim() == 0) {
    weight.setConstant(static_cast<VeskScalar>(*a.data()));
  } else if (a.ndim() == 1 && a.shape(0) == STATE_DIM) {
    weight = RowMajorMap<STATE_DIM, 1>(a.data()).template cast<VeskScalar>();
  } else {
    throw py::value_error(std::string(name) + " must be a number or shape (" +
                          std::to_string(STATE_DIM) + ",), got " + shape_text(a));
  }
  // Judged in double, before the cast: a weight beyond float's range would
  // otherwise become an infinity only later.
  for (py::ssize_t i = 0; i < a.size(); ++i) {
    const double w = a.data()[i];
    const double stored = static_cast<double>(static_cast<VeskScalar>(w));
    if (!(w >= 0.0) || !std::isfinite(w) || !std::isfinite(stored)) {
      const std::string where = a.ndim() == 0 ? "" : "[" + std::to_string(i) + "]";
      throw py::value_error(std::string(name) + where + " must be finite and not negative, got " +
                            py::repr(py::float_(w)).cast<std::string>());
    }
  }
  return weight;
}

template <typename Matrix>
py::array_t<double> to_numpy(const Matrix& m) {
  py::array_t<double> out({static_cast<py::ssize_t>(m.rows()), static_cast<py::ssize_t>(m.cols())});
  auto view = out.mutable_unchecked<2>();
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j) view(i, j) = static_cast<double>(m(i, j));
  return out;
}

template <typename Vector>
py::array_t<double> vector_to_numpy(const Vector& v) {
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  auto view = out.mutable_unchecked<1>();
  for (Eigen::Index i = 0; i < v.size(); ++i) view(i) = static_cast<double>(v(i));
  return out;
}

struct Cache {
  VeskCache cache;
};

// cache=: only a vesk.Cache holds one.
const VeskCache& given_cache_of(const py::object& value) {
  if (!py::isinstance<Cache>(value)) {
    throw py::type_error("cache must be a vesk.Cache, from compute_cache or problem(), got " +
                         given_text(value));
  }
  return value.cast<const Cache&>().cache;
}

// One item's copy of a solver's records, so that the items of a batch or
// the scenarios of a closed loop run independently on threads of their own.
// Allocated once per call, one per thread; the solves inside allocate nothing.
struct Lane {
  VeskSettings settings;
  VeskCache cache;
  VeskWorkspace work;
  VeskSolver solver{&settings, &cache, &work};
  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  void take(const VeskSettings& s, const VeskCache& c, const VeskWorkspace& w) {
    settings = s;
    cache = c;
    work = w;
  }
};

// Runs item(lane, i) for i in [0, count) on `threads` native threads, each
// with its lane; the items are taken in turn from a shared counter.
template <typename Item>
void run_on_threads(std::vector<std::unique_ptr<Lane>>& lanes, py::ssize_t count, Item item) {
  std::atomic<py::ssize_t> next{0};
  auto worker = [&](Lane& lane) {
    for (py::ssize_t i = next++; i < count; i = next++) item(lane, i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < lanes.size(); ++t) pool.emplace_back(worker, std::ref(*lanes[t]));
  worker(*lanes[0]);
  for (std::thread& thread : pool) thread.join();
}

// threads=None: one per core this process may use, at most one per item.
std::size_t thread_count(const py::object& given, py::ssize_t items) {
  std::int32_t threads = 0;
  if (given.is_none()) {
    threads = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
#ifdef __linux__
    // The cores this process may run on (taskset, a container's share).
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) threads = CPU_COUNT(&usable);
#endif
  } else {
    threads = integer_setting(given, "threads");
    if (threads < 1) throw py::value_error("threads must be 1 or more, got " + given_text(given));
  }
  return static_cast<std::size_t>(
      std::max<py::ssize_t>(1, std::min<py::ssize_t>(threads, std::max<py::ssize_t>(items, 1))));
}

[[noreturn]] void raise_at(int code, py::ssize_t index) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(
      "item " + std::to_string(index) + ": " + vesk_error_message(code));
  error.attr("code") = code;
  error.attr("index") = index;
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

const char* status_text(int code, bool polished) {
  return code == VESK_INFEASIBLE ? "infeasible"
         : code < 0              ? "refused"
         : code != 0             ? "max_iterations reached"
         : polished              ? "polished"
                                 : "converged";
}

// A stack of `count` items of shape (rows, cols) from one (rows, cols) for
// all or (count, rows, cols); cols 0 is a vector (rows,) or (count, rows).
struct Stack {
  Array a;
  bool shared;
  py::ssize_t size;  // of one item
  const double* item(py::ssize_t i) const { return a.data() + (shared ? 0 : i * size); }
};

Stack stacked(const py::object& value, const char* name, py::ssize_t count, py::ssize_t rows,
              py::ssize_t cols) {
  Array a = real_array(value, name);
  const py::ssize_t item_dims = cols == 0 ? 1 : 2;
  const bool shared = a.ndim() == item_dims;
  const bool ok = (shared || (a.ndim() == item_dims + 1 && a.shape(0) == count)) &&
                  a.shape(a.ndim() - item_dims) == rows &&
                  (cols == 0 || a.shape(a.ndim() - 1) == cols);
  if (!ok) {
    const std::string item =
        cols == 0 ? std::to_string(rows) + "," : std::to_string(rows) + ", " + std::to_string(cols);
    throw py::value_error(std::string(name) + " must have shape (" + item + ") or (" +
                          std::to_string(count) + ", " + item + "), got " + shape_text(a));
  }
  return {a, shared, rows * std::max<py::ssize_t>(cols, 1)};
}

struct Result {
  py::array_t<double> u, x;
  py::array_t<double> command;  // vesk_first_input: inside the input bounds
  int iterations;
  bool converged;
  int code;                       // the solve's return: 0 solved, 1 spent, 2 infeasible
  const char* status;             // the same in words, telling a polish from the residual test
  py::array_t<double> residuals;  // the workspace's four, in its order
  bool polished;                  // the solve ended at an accepted polish
  py::tuple polish_work;          // (tries, solves, refused tries) of the polish
};

const char* const RESIDUAL_NAMES[] = {"state_primal", "input_primal", "state_dual", "input_dual"};

// The records of one solver, owned; new aligns them as their types ask.
// The GIL is released while the workspace is in use, so that solvers in
// several threads run at once; `busy` makes the threads that share one
// solver queue. It is taken only with the GIL released and never held while
// the GIL is asked for, so the two locks cannot deadlock.
struct Solver {
  VeskSettings settings{};
  VeskCache cache;
  VeskWorkspace work;
  VeskSolver solver{&settings, &cache, &work};
  // The polish's factorisation of this solver's QP. The model and the
  // terminal weight are fixed at construction (rho, which the adaptive
  // penalty moves, does not enter it), so it is computed once, there.
  VeskPolishFactor factor;
  bool polish = false;
  // The model as given, in double whatever the scalar: the plant of
  // vesk.simulate where none other is given.
  Eigen::Matrix<double, STATE_DIM, STATE_DIM, Eigen::RowMajor> model_A;
  Eigen::Matrix<double, STATE_DIM, INPUT_DIM, INPUT_DIM == 1 ? Eigen::ColMajor : Eigen::RowMajor>
      model_B;
  std::mutex busy;
#if VESK_STAGE_CACHE
  VeskCache start_cache;  // the cache as the constructor left it, for reset
#endif

  // The records of a solver as bytes, for another process that loads the
  // same module (a Dask worker): a solver equal to this one to the bit,
  // warm start and bounds included.
  struct State {
    VeskSettings settings;
    VeskCache cache;
    VeskWorkspace work;
    VeskPolishFactor factor;
#if VESK_STAGE_CACHE
    VeskCache start_cache;
#endif
    double model_A[STATE_DIM * STATE_DIM];
    double model_B[STATE_DIM * INPUT_DIM];
    std::int32_t polish;
  };

  py::bytes state() {
    auto copy = std::make_unique<State>();
    std::memset(static_cast<void*>(copy.get()), 0, sizeof(State));
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(busy);
      copy->settings = settings;
      copy->cache = cache;
      copy->work = work;
      copy->factor = factor;
#if VESK_STAGE_CACHE
      copy->start_cache = start_cache;
#endif
      std::memcpy(copy->model_A, model_A.data(), sizeof copy->model_A);
      std::memcpy(copy->model_B, model_B.data(), sizeof copy->model_B);
      copy->polish = polish ? 1 : 0;
    }
    return py::bytes(reinterpret_cast<const char*>(copy.get()), sizeof(State));
  }

  struct FromState {};
  explicit Solver(FromState) {}

  static std::unique_ptr<Solver> from_state(const py::bytes& given) {
    const std::string bytes = given;
    if (bytes.size() != sizeof(State)) {
      throw py::value_error("state must be " + std::to_string(sizeof(State)) +
                            " bytes from Solver._state() of this module, got " +
                            std::to_string(bytes.size()));
    }
    auto copy = std::make_unique<State>();
    std::memcpy(static_cast<void*>(copy.get()), bytes.data(), sizeof(State));
    auto made = std::make_unique<Solver>(FromState{});
    made->settings = copy->settings;
    made->cache = copy->cache;
    made->work = copy->work;
    made->factor = copy->factor;
#if VESK_STAGE_CACHE
    made->start_cache = copy->start_cache;
#endif
    std::memcpy(made->model_A.data(), copy->model_A, sizeof copy->model_A);
    std::memcpy(made->model_B.data(), copy->model_B, sizeof copy->model_B);
    made->polish = copy->polish != 0;
    return made;
  }

  Solver(const py::object& A, const py::object& B, const py::object& Q, const py::object& R,
         const py::object& rho_given, const py::object& x_min, const py::object& x_max,
         const py::object& u_min, const py::object& u_max, const py::object& tolerance_given,
         const py::object& primal_tolerance, const py::object& dual_tolerance,
         const py::object& max_iterations, const py::object& check_interval,
         const py::object& given_cache, const py::object& polished,
         const py::object& terminal_weight, const py::object& scaling,
         const py::object& adaptive_rho_interval, const py::object& state_bound_weight,
         const py::object& S) {
    const double rho = given_rho(rho_given);
    const double tolerance = real_number(tolerance_given, "tolerance");
    // None: the default, polished.
    polish = polished.is_none() || switch_setting(polished, "polish");
    std::memset(static_cast<void*>(&cache), 0, sizeof cache);
    std::memset(static_cast<void*>(&work), 0, sizeof work);
    read_matrix(A, "A", work.Adyn);
    read_input_matrix(B, work.Bdyn);
    read_weights(Q, R, S, work);
    // Both were checked for their shapes above; B may be flat with one input.
    std::memcpy(model_A.data(), real_array(A, "A").data(), sizeof model_A);
    std::memcpy(model_B.data(), real_array(B, "B").data(), sizeof model_B);
    // None: unbounded, as by default.
    work.state_min.setConstant(static_cast<VeskScalar>(-INF));
    work.state_max.setConstant(static_cast<VeskScalar>(INF));
    work.input_min.setConstant(static_cast<VeskScalar>(-INF));
    work.input_max.setConstant(static_cast<VeskScalar>(INF));
    read_bound(x_min, "x_min", work.state_min);
    read_bound(x_max, "x_max", work.state_max);
    read_bound(u_min, "u_min", work.input_min);
    read_bound(u_max, "u_max", work.input_max);
    work.state_bound_weight = read_state_bound_weight(state_bound_weight);
    enable_bounds();
    settings.primal_tolerance = static_cast<VeskScalar>(
        primal_tolerance.is_none() ? tolerance : real_number(primal_tolerance, "primal_tolerance"));
    settings.dual_tolerance = static_cast<VeskScalar>(
        dual_tolerance.is_none() ? tolerance : real_number(dual_tolerance, "dual_tolerance"));
    settings.max_iterations = integer_setting(max_iterations, "max_iterations");
    settings.check_interval = integer_setting(check_interval, "check_interval");
    set_penalty_settings(scaling, adaptive_rho_interval);
    if (given_cache.is_none()) {
      const int code = vesk_compute_cache(&solver, rho);
      if (code != VESK_OK) raise(code);
    } else {
      cache = given_cache_of(given_cache);
#if VESK_STAGE_CACHE
      // A given cache's stages are for its own scale: these settings' one,
      // the QP kept.
      if (terminal_weight.is_none()) {
        const int code = vesk_update_stage_cache(&solver);
        if (code != VESK_OK) raise(code);
      }
#endif
    }
    set_terminal_weight(terminal_weight);
    const int code = check_all_but_the_initial_state();
    if (code != VESK_OK) raise(code);
    std::memset(static_cast<void*>(&factor), 0, sizeof factor);
    if (polish) {
      const int factored = vesk_compute_polish_factor(&solver, &factor);
      if (factored != VESK_OK) raise(factored);
    }
#if VESK_STAGE_CACHE
    // The rho an infeasible step and reset() go back to is this one, whoever
    // computed the cache.
    cache.setup_rho = cache.rho;
    start_cache = cache;
#endif
  }

  // None: vesk_default_settings' choice (in the per-stage build scaling on
  // and rho adapted every 25 iterations; without it, neither exists).
  void set_penalty_settings(const py::object& scaling, const py::object& adaptive_rho_interval) {
#if VESK_STAGE_CACHE
    VeskSettings defaults{};
    vesk_default_settings(&defaults);
    settings.scaling =
        scaling.is_none() ? defaults.scaling : (switch_setting(scaling, "scaling") ? 1 : 0);
    settings.adaptive_rho_interval =
        adaptive_rho_interval.is_none()
            ? defaults.adaptive_rho_interval
            : integer_setting(adaptive_rho_interval, "adaptive_rho_interval");
#else
    if ((!scaling.is_none() && switch_setting(scaling, "scaling")) ||
        (!adaptive_rho_interval.is_none() &&
         integer_setting(adaptive_rho_interval, "adaptive_rho_interval") > 0)) {
      throw py::value_error(
          "scaling and adaptive_rho_interval need a build with the per-stage cache "
          "(-DVESK_STAGE_CACHE=ON)");
    }
#endif
  }

  // None: the stationary terminal weight, today's QP (the cache as it is);
  // "lqr", a diagonal (n,) or a matrix (n, n): the per-stage cache for it.
  void set_terminal_weight(const py::object& terminal_weight) {
    if (terminal_weight.is_none()) return;
#if VESK_STAGE_CACHE
    Eigen::Matrix<double, STATE_DIM, STATE_DIM> QN;
    if (py::isinstance<py::str>(terminal_weight)) {
      if (terminal_weight.cast<std::string>() != "lqr") {
        throw py::value_error(
            "terminal_weight must be None, \"lqr\", an (n,) or an (n, n) array, got " +
            given_text(terminal_weight));
      }
      const int code = vesk_lqr_terminal_weight(&solver, QN.data());
      if (code != VESK_OK) raise(code);
    } else {
      // In double, whatever the build's scalar: the setup computes in double.
      const Array a = real_array(terminal_weight, "terminal_weight");
      if (a.ndim() == 1) {
        QN = RowMajorMap<STATE_DIM, 1>(checked(a, "terminal_weight", STATE_DIM, 0).data())
                 .asDiagonal();
      } else {
        QN = RowMajorMap<STATE_DIM, STATE_DIM>(
            checked(a, "terminal_weight", STATE_DIM, STATE_DIM).data());
      }
    }
    const int code = vesk_compute_stage_cache(&solver, QN.data());
    if (code != VESK_OK) raise(code);
#else
    throw py::value_error(
        "terminal_weight needs a build with the per-stage cache (-DVESK_STAGE_CACHE=ON)");
#endif
  }

  // A box that is infinite everywhere clips nothing; leave it off, so that a
  // NaN stays a NaN.
  void enable_bounds() {
    settings.state_bounds_enabled =
        !((work.state_min.array() == -INF).all() && (work.state_max.array() == INF).all());
    settings.input_bounds_enabled =
        !((work.input_min.array() == -INF).all() && (work.input_max.array() == INF).all());
  }

  // The initial state comes with each solve; x[:,0] holds the last one,
  // whatever it was, so a zero stands in for it while the rest is checked.
  int check_all_but_the_initial_state() {
    const StateVector initial = work.x.col(0);
    work.x.col(0).setZero();
    const int code = vesk_check_problem(&solver);
    work.x.col(0) = initial;
    return code;
  }

  // New bounds between two solves; the slacks and duals stay, so the next
  // solve is warm-started. Refused bounds leave the old ones in place.
  void set_bounds(const py::object& x_min, const py::object& x_max, const py::object& u_min,
                  const py::object& u_max, const py::object& state_bound_weight) {
    // Converted first, with the GIL; the workspace is only touched under `busy`.
    StateTrajectory state_min, state_max;
    InputTrajectory input_min, input_max;
    read_bound(x_min, "x_min", state_min);
    read_bound(x_max, "x_max", state_max);
    read_bound(u_min, "u_min", input_min);
    read_bound(u_max, "u_max", input_max);
    StateVector weight = read_state_bound_weight(state_bound_weight);
    const bool given[] = {!x_min.is_none(), !x_max.is_none(), !u_min.is_none(), !u_max.is_none(),
                          !state_bound_weight.is_none()};
    int code;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(busy);
      if (given[0]) std::swap(work.state_min, state_min);
      if (given[1]) std::swap(work.state_max, state_max);
      if (given[2]) std::swap(work.input_min, input_min);
      if (given[3]) std::swap(work.input_max, input_max);
      if (given[4]) std::swap(work.state_bound_weight, weight);
      const VeskSettings before = settings;
      enable_bounds();
      code = check_all_but_the_initial_state();
#if VESK_STAGE_CACHE
      if (code == VESK_OK && settings.scaling != 0) code = rescale();
#endif
      if (code != VESK_OK) {
        if (given[0]) std::swap(work.state_min, state_min);
        if (given[1]) std::swap(work.state_max, state_max);
        if (given[2]) std::swap(work.input_min, input_min);
        if (given[3]) std::swap(work.input_max, input_max);
        if (given[4]) std::swap(work.state_bound_weight, weight);
        settings = before;
      }
    }
    if (code != VESK_OK) raise(code);
  }

#if VESK_STAGE_CACHE
  // The scale follows the bounds: the stages for the new half-ranges, with
  // the QP kept, both for the current rho and for the cache reset() restores.
  // Either cache is left as it was on a refusal.
  int rescale() {
    const auto current = std::make_unique<VeskCache>(cache);
    cache = start_cache;
    int code = vesk_update_stage_cache(&solver);
    if (code == VESK_OK) {
      const auto restored = std::make_unique<VeskCache>(cache);
      cache = *current;
      code = vesk_update_stage_cache(&solver);
      // The update takes the rho it finds as the setup's; an infeasible
      // step must still go back to the constructor's, not an adapted one.
      cache.setup_rho = restored->rho;
      if (code == VESK_OK) start_cache = *restored;
    } else {
      cache = *current;
    }
    return code;
  }
#endif

  void check() {
    int code;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(busy);
      code = vesk_check_problem(&solver);
    }
    if (code != VESK_OK) raise(code);
  }

  // The steady state nearest a target on this solver's model and boxes:
  // outputs y = C x (C the identity when None; up to n rows), each miss
  // weighted, and an input target with its own weights.
  py::tuple steady_state(const py::object& y, const py::object& C, const py::object& weight,
                         const py::object& u, const py::object& input_weight,
                         const py::object& affine) {
    VeskSteadyTarget target;
    target.C.setZero();
    target.y.setZero();
    target.output_weight.setZero();
    const Array outputs = real_array(y, "y");
    if (outputs.ndim() != 1 || outputs.shape(0) < 1 || outputs.shape(0) > STATE_DIM) {
      throw py::value_error("y must have shape (k,) with 1 <= k <= " + std::to_string(STATE_DIM) +
                            ", got " + shape_text(outputs));
    }
    const py::ssize_t k = outputs.shape(0);
    for (py::ssize_t i = 0; i < k; ++i) target.y(i) = static_cast<VeskScalar>(outputs.at(i));
    if (C.is_none()) {
      if (k != STATE_DIM) {
        throw py::value_error("y without C is a state target and must have shape (" +
                              std::to_string(STATE_DIM) + ",), got " + shape_text(outputs));
      }
      target.C.setIdentity();
    } else {
      const Array map = real_array(C, "C");
      if (map.ndim() != 2 || map.shape(0) != k || map.shape(1) != STATE_DIM) {
        throw py::value_error("C must have shape (" + std::to_string(k) + ", " +
                              std::to_string(STATE_DIM) + "), one row per output, got " +
                              shape_text(map));
      }
      const auto m = map.unchecked<2>();
      for (py::ssize_t i = 0; i < k; ++i)
        for (py::ssize_t j = 0; j < STATE_DIM; ++j)
          target.C(i, j) = static_cast<VeskScalar>(m(i, j));
    }
    if (weight.is_none()) {
      target.output_weight.head(k).setOnes();
    } else {
      const Array w = real_array(weight, "weight");
      if (w.ndim() == 0) {
        target.output_weight.head(k).setConstant(static_cast<VeskScalar>(w.at()));
      } else if (w.ndim() == 1 && w.shape(0) == k) {
        for (py::ssize_t i = 0; i < k; ++i)
          target.output_weight(i) = static_cast<VeskScalar>(w.at(i));
      } else {
        throw py::value_error("weight must be a number or have shape (" + std::to_string(k) +
                              ",), got " + shape_text(w));
      }
    }
    target.u.setZero();
    if (!u.is_none()) read_vector(u, "u", target.u);
    target.input_weight.setZero();
    if (!input_weight.is_none()) {
      const Array w = real_array(input_weight, "input_weight");
      if (w.ndim() == 0) {
        target.input_weight.setConstant(static_cast<VeskScalar>(w.at()));
      } else {
        read_vector(input_weight, "input_weight", target.input_weight);
      }
    }
    target.affine.setZero();
    if (!affine.is_none()) read_vector(affine, "affine", target.affine);
    StateVector x_ss;
    InputVector u_ss;
    int code;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(busy);
      code = vesk_steady_state(&solver, &target, x_ss.data(), u_ss.data());
    }
    if (code != VESK_OK) raise(code);
    return py::make_tuple(vector_to_numpy(x_ss), vector_to_numpy(u_ss));
  }

  void shift_warm_start() {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(busy);
    vesk_shift_warm_start(&work);
  }

  Result solve(const py::object& x0, const py::object& xref, const py::object& uref,
               const py::object& affine, const py::object& u_prev) {
    // The package's rate-limited solver takes it; here x0 is the whole state.
    if (!u_prev.is_none()) {
      throw py::value_error(
          "u_prev is the input before this step of a rate-limited build; this solver limits "
          "no input rate, and x0 is its whole state");
    }
    // Converted into locals first: the workspace is only touched under `busy`.
    StateVector initial;
    read_vector(x0, "x0", initial);
    const Array reference = checked(xref, "xref", HORIZON, STATE_DIM);
    const auto view = reference.unchecked<2>();
    StateTrajectory window;
    for (int k = 0; k < HORIZON; ++k)
      for (int i = 0; i < STATE_DIM; ++i) window(i, k) = static_cast<VeskScalar>(view(k, i));
    // None: no input reference; (m,): the same on every interval.
    InputTrajectory input_window = InputTrajectory::Zero();
    if (!uref.is_none()) {
      const Array a = real_array(uref, "uref");
      if (a.ndim() == 1) {
        InputVector constant;
        read_vector(a, "uref", constant);
        input_window = constant.replicate<1, HORIZON - 1>();
      } else {
        const Array rows = checked(a, "uref", HORIZON - 1, INPUT_DIM);
        const auto row = rows.unchecked<2>();
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int i = 0; i < INPUT_DIM; ++i)
            input_window(i, k) = static_cast<VeskScalar>(row(k, i));
      }
    }
    if (!input_window.allFinite()) raise(VESK_ERROR_INPUT_REFERENCE_NOT_FINITE);
    // None: the linear model; (n,): the same term on every interval.
    StateIntervals affine_window = StateIntervals::Zero();
    if (!affine.is_none()) {
      const Array a = real_array(affine, "affine");
      if (a.ndim() == 1) {
        StateVector constant;
        read_vector(a, "affine", constant);
        affine_window = constant.replicate<1, HORIZON - 1>();
      } else {
        const Array rows = checked(a, "affine", HORIZON - 1, STATE_DIM);
        const auto row = rows.unchecked<2>();
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int i = 0; i < STATE_DIM; ++i)
            affine_window(i, k) = static_cast<VeskScalar>(row(k, i));
      }
    }
    if (!(affine_window.cwiseAbs().array() < static_cast<VeskScalar>(VESK_INFINITE_BOUND)).all())
      raise(VESK_ERROR_AFFINE_TERM);
    // A reference the solver takes for an infinity, as the check does (a
    // NaN in xref stays a non-converging solve, as before).
    const VeskScalar limit = static_cast<VeskScalar>(VESK_INFINITE_BOUND);
    if ((window.cwiseAbs().array() >= limit).any() ||
        (input_window.cwiseAbs().array() >= limit).any())
      raise(VESK_ERROR_REFERENCE_TOO_LARGE);
    int code;
    InputTrajectory u;
    StateTrajectory x;
    InputVector command;
    struct {
      std::int32_t iteration, polished, tries, solves, refusals;
      Eigen::Matrix<VeskScalar, 4, 1> residuals;
    } solved;
    {
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> hold(busy);
      work.Xref = window;
      work.Uref = input_window;
      work.affine_term = affine_window;
      work.x.col(0) = initial;
      code = polish ? vesk_solve_mpc_polished(&solver, &factor) : vesk_solve_mpc(&solver);
      vesk_first_input(&solver, command.data());
      u = work.u;
      x = work.x;
      solved.iteration = work.iteration;
      solved.polished = work.polished;
      solved.tries = work.polish_tries;
      solved.solves = work.polish_solves;
      solved.refusals = work.polish_refusals;
      solved.residuals << work.state_primal_residual, work.input_primal_residual,
          work.state_dual_residual, work.input_dual_residual;
    }
    if (code < 0) raise(-code);
    const bool polished = solved.polished != 0;
    const char* status = code == VESK_INFEASIBLE ? "infeasible"
                         : code != 0             ? "max_iterations reached"
                         : polished              ? "polished"
                                                 : "converged";
    return {to_numpy(u.transpose()),
            to_numpy(x.transpose()),
            vector_to_numpy(command),
            solved.iteration,
            code == 0,
            code,
            status,
            vector_to_numpy(solved.residuals),
            polished,
            py::make_tuple(solved.tries, solved.solves, solved.refusals)};
  }

  // The solver's records as they stand, for the lanes to start from: the
  // items of a batch each begin where a solve now would.
  std::unique_ptr<Lane> snapshot() {
    auto base = std::make_unique<Lane>();
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(busy);
    base->take(settings, cache, work);
    base->work.affine_term.setZero();  // a term belongs to the solve it was given to
    return base;
  }

  int solve_lane(Lane& lane) const {
    return polish ? vesk_solve_mpc_polished(&lane.solver, &factor) : vesk_solve_mpc(&lane.solver);
  }

  py::dict solve_batch(const py::object& x0s, const py::object& xrefs, const py::object& urefs,
                       const py::object& threads_given) {
    const Array starts = real_array(x0s, "x0s");
    if (starts.ndim() != 2 || starts.shape(1) != STATE_DIM) {
      throw py::value_error("x0s must have shape (items, " + std::to_string(STATE_DIM) + "), got " +
                            shape_text(starts));
    }
    const py::ssize_t count = starts.shape(0);
    const Stack references = stacked(xrefs, "xrefs", count, HORIZON, STATE_DIM);
    // None: no input reference; (m,): the same on every interval of every item.
    std::vector<double> constant(static_cast<std::size_t>(INPUT_DIM * (HORIZON - 1)), 0.0);
    Stack inputs{Array(py::array_t<double>({HORIZON - 1, INPUT_DIM}, constant.data())), true,
                 INPUT_DIM * (HORIZON - 1)};
    if (!urefs.is_none()) {
      const Array a = real_array(urefs, "urefs");
      if (a.ndim() == 1) {
        InputVector u;
        read_vector(a, "urefs", u);
        auto rows = inputs.a.mutable_unchecked<2>();
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int i = 0; i < INPUT_DIM; ++i) rows(k, i) = static_cast<double>(u(i));
      } else {
        inputs = stacked(a, "urefs", count, HORIZON - 1, INPUT_DIM);
      }
    }
    // The refusals of solve, item by item, before any runs.
    const VeskScalar limit = static_cast<VeskScalar>(VESK_INFINITE_BOUND);
    auto beyond = [&](double v) { return std::abs(static_cast<VeskScalar>(v)) >= limit; };
    for (py::ssize_t i = 0; i < count; ++i) {
      const double* u = inputs.item(i);
      const double* x = references.item(i);
      if (!std::all_of(u, u + inputs.size,
                       [](double v) { return std::isfinite(static_cast<VeskScalar>(v)); }))
        raise_at(VESK_ERROR_INPUT_REFERENCE_NOT_FINITE, i);
      if (std::any_of(x, x + references.size, beyond) || std::any_of(u, u + inputs.size, beyond))
        raise_at(VESK_ERROR_REFERENCE_TOO_LARGE, i);
    }
    const std::size_t threads = thread_count(threads_given, count);
    py::array_t<double> u_out({count, py::ssize_t{HORIZON - 1}, py::ssize_t{INPUT_DIM}});
    py::array_t<double> x_out({count, py::ssize_t{HORIZON}, py::ssize_t{STATE_DIM}});
    py::array_t<double> command_out({count, py::ssize_t{INPUT_DIM}});
    py::array_t<double> residual_out({count, py::ssize_t{4}});
    py::array_t<std::int32_t> iteration_out(count), code_out(count);
    py::array_t<std::int32_t> work_out({count, py::ssize_t{3}});
    py::array_t<bool> polished_out(count);
    double* u_data = u_out.mutable_data();
    double* x_data = x_out.mutable_data();
    double* command_data = command_out.mutable_data();
    double* residual_data = residual_out.mutable_data();
    std::int32_t* iteration_data = iteration_out.mutable_data();
    std::int32_t* code_data = code_out.mutable_data();
    std::int32_t* work_data = work_out.mutable_data();
    bool* polished_data = polished_out.mutable_data();
    const std::unique_ptr<Lane> base = snapshot();
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t t = 0; t < threads; ++t) lanes.push_back(std::make_unique<Lane>());
    {
      py::gil_scoped_release unlocked;
      run_on_threads(lanes, count, [&](Lane& lane, py::ssize_t i) {
        lane.take(base->settings, base->cache, base->work);
        VeskWorkspace& w = lane.work;
        const double* x0 = starts.data() + i * STATE_DIM;
        const double* xref = references.item(i);
        const double* uref = inputs.item(i);
        for (int k = 0; k < HORIZON; ++k)
          for (int j = 0; j < STATE_DIM; ++j)
            w.Xref(j, k) = static_cast<VeskScalar>(xref[k * STATE_DIM + j]);
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int j = 0; j < INPUT_DIM; ++j)
            w.Uref(j, k) = static_cast<VeskScalar>(uref[k * INPUT_DIM + j]);
        for (int j = 0; j < STATE_DIM; ++j) w.x(j, 0) = static_cast<VeskScalar>(x0[j]);
        const int code = solve_lane(lane);
        InputVector command;
        vesk_first_input(&lane.solver, command.data());
        for (int k = 0; k < HORIZON - 1; ++k)
          for (int j = 0; j < INPUT_DIM; ++j)
            u_data[(i * (HORIZON - 1) + k) * INPUT_DIM + j] = static_cast<double>(w.u(j, k));
        for (int k = 0; k < HORIZON; ++k)
          for (int j = 0; j < STATE_DIM; ++j)
            x_data[(i * HORIZON + k) * STATE_DIM + j] = static_cast<double>(w.x(j, k));
        for (int j = 0; j < INPUT_DIM; ++j)
          command_data[i * INPUT_DIM + j] = static_cast<double>(command(j));
        const VeskScalar residuals[] = {w.state_primal_residual, w.input_primal_residual,
                                        w.state_dual_residual, w.input_dual_residual};
        for (int j = 0; j < 4; ++j) residual_data[i * 4 + j] = static_cast<double>(residuals[j]);
        iteration_data[i] = w.iteration;
        code_data[i] = code;
        polished_data[i] = w.polished != 0;
        work_data[i * 3] = w.polish_tries;
        work_data[i * 3 + 1] = w.polish_solves;
        work_data[i * 3 + 2] = w.polish_refusals;
      });
    }
    for (py::ssize_t i = 0; i < count; ++i)
      if (code_data[i] < 0) raise_at(-code_data[i], i);
    py::list status;
    for (py::ssize_t i = 0; i < count; ++i)
      status.append(status_text(code_data[i], polished_data[i]));
    py::dict out;
    out["u"] = u_out;
    out["x"] = x_out;
    out["command"] = command_out;
    out["iterations"] = iteration_out;
    out["code"] = code_out;
    out["converged"] = py::array(code_out).attr("__eq__")(0);
    out["status"] = py::module_::import("numpy").attr("array")(status);
    out["residuals"] = residual_out;
    out["polished"] = polished_out;
    out["polish_work"] = work_out;
    return out;
  }

  // Closed loops, one per scenario: at each step the window of the
  // reference from that step (its last row held), the solve, the clipped
  // command, the plant's step (its own model, plus the step's disturbance),
  // then the shift of the warm start.
  py::dict closed_loops(const py::object& x0s, const py::object& reference_given,
                        const py::object& steps_given, const py::object& input_reference_given,
                        const py::object& disturbances_given, const py::object& plant_A_given,
                        const py::object& plant_B_given, const py::object& threads_given) {
    const Array starts = real_array(x0s, "x0s");
    if (starts.ndim() != 2 || starts.shape(1) != STATE_DIM) {
      throw py::value_error("x0s must have shape (scenarios, " + std::to_string(STATE_DIM) +
                            "), got " + shape_text(starts));
    }
    const py::ssize_t count = starts.shape(0);
    const std::int32_t steps = integer_setting(steps_given, "steps");
    if (steps < 0) throw py::value_error("steps must be 0 or more, got " + given_text(steps_given));
    const Array reference = real_array(reference_given, "reference");
    if (reference.ndim() != 2 || reference.shape(0) < 1 || reference.shape(1) != STATE_DIM) {
      throw py::value_error("reference must have shape (rows, " + std::to_string(STATE_DIM) +
                            ") with at least one row, got " + shape_text(reference));
    }
    const py::ssize_t rows = reference.shape(0);
    Array input_reference(py::array_t<double>({rows, py::ssize_t{INPUT_DIM}}));
    std::fill(input_reference.mutable_data(),
              input_reference.mutable_data() + input_reference.size(), 0.0);
    if (!input_reference_given.is_none()) {
      input_reference = checked(input_reference_given, "input_reference", rows, INPUT_DIM);
    }
    const VeskScalar limit = static_cast<VeskScalar>(VESK_INFINITE_BOUND);
    auto beyond = [&](double v) { return std::abs(static_cast<VeskScalar>(v)) >= limit; };
    const double* u_table = input_reference.data();
    const double* x_table = reference.data();
    if (!std::all_of(u_table, u_table + input_reference.size(),
                     [](double v) { return std::isfinite(static_cast<VeskScalar>(v)); }))
      raise(VESK_ERROR_INPUT_REFERENCE_NOT_FINITE);
    if (std::any_of(x_table, x_table + reference.size(), beyond) ||
        std::any_of(u_table, u_table + input_reference.size(), beyond))
      raise(VESK_ERROR_REFERENCE_TOO_LARGE);
    // None: no disturbance, the solver's own model as the plant.
    std::vector<double> zeros(static_cast<std::size_t>(std::max(steps, 1) * STATE_DIM), 0.0);
    Stack disturbances{Array(py::array_t<double>({std::max(steps, 1), STATE_DIM}, zeros.data())),
                       true, static_cast<py::ssize_t>(zeros.size())};
    if (!disturbances_given.is_none())
      disturbances = stacked(disturbances_given, "disturbances", count, steps, STATE_DIM);
    Stack plant_A{Array(py::array_t<double>({STATE_DIM, STATE_DIM}, model_A.data())), true,
                  STATE_DIM * STATE_DIM};
    Stack plant_B{Array(py::array_t<double>({STATE_DIM, INPUT_DIM}, model_B.data())), true,
                  STATE_DIM * INPUT_DIM};
    if (!plant_A_given.is_none())
      plant_A = stacked(plant_A_given, "plant_A", count, STATE_DIM, STATE_DIM);
    if (!plant_B_given.is_none())
      plant_B = stacked(plant_B_given, "plant_B", count, STATE_DIM, INPUT_DIM);
    const std::size_t threads = thread_count(threads_given, count);
    const py::ssize_t n_steps = steps;
    py::array_t<double> x_out({count, n_steps + 1, py::ssize_t{STATE_DIM}});
    py::array_t<double> u_out({count, n_steps, py::ssize_t{INPUT_DIM}});
    py::array_t<std::int32_t> iteration_out({count, n_steps}), code_out({count, n_steps});
    py::array_t<bool> polished_out({count, n_steps});
    double* x_data = x_out.mutable_data();
    double* u_data = u_out.mutable_data();
    std::int32_t* iteration_data = iteration_out.mutable_data();
    std::int32_t* code_data = code_out.mutable_data();
    bool* polished_data = polished_out.mutable_data();
    const std::unique_ptr<Lane> base = snapshot();
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t t = 0; t < threads; ++t) lanes.push_back(std::make_unique<Lane>());
    {
      py::gil_scoped_release unlocked;
      run_on_threads(lanes, count, [&](Lane& lane, py::ssize_t s) {
        lane.take(base->settings, base->cache, base->work);
        VeskWorkspace& w = lane.work;
        const double* A = plant_A.item(s);
        const double* B = plant_B.item(s);
        const double* noise = disturbances.item(s);
        double* state = x_data + s * (n_steps + 1) * STATE_DIM;
        std::copy(starts.data() + s * STATE_DIM, starts.data() + (s + 1) * STATE_DIM, state);
        for (py::ssize_t k = 0; k < n_steps; ++k) {
          for (int j = 0; j < HORIZON; ++j) {
            const py::ssize_t row = std::min<py::ssize_t>(k + j, rows - 1);
            for (int i = 0; i < STATE_DIM; ++i)
              w.Xref(i, j) = static_cast<VeskScalar>(x_table[row * STATE_DIM + i]);
            if (j < HORIZON - 1)
              for (int i = 0; i < INPUT_DIM; ++i)
                w.Uref(i, j) = static_cast<VeskScalar>(u_table[row * INPUT_DIM + i]);
          }
          const double* x = state + k * STATE_DIM;
          for (int i = 0; i < STATE_DIM; ++i) w.x(i, 0) = static_cast<VeskScalar>(x[i]);
          const int code = solve_lane(lane);
          const py::ssize_t at = s * n_steps + k;
          code_data[at] = code;
          iteration_data[at] = w.iteration;
          polished_data[at] = w.polished != 0;
          double* u = u_data + at * INPUT_DIM;
          double* next = state + (k + 1) * STATE_DIM;
          if (code < 0) {  // refused: the rest of this loop is NaN
            std::fill(u, u_data + (s + 1) * n_steps * INPUT_DIM, std::nan(""));
            std::fill(next, state + (n_steps + 1) * STATE_DIM, std::nan(""));
            for (py::ssize_t rest = k + 1; rest < n_steps; ++rest) {
              code_data[s * n_steps + rest] = code;
              iteration_data[s * n_steps + rest] = 0;
              polished_data[s * n_steps + rest] = false;
            }
            return;
          }
          InputVector command;
          vesk_first_input(&lane.solver, command.data());
          for (int i = 0; i < INPUT_DIM; ++i) u[i] = static_cast<double>(command(i));
          // Plain sums in a fixed order: each next state is one known
          // sequence of roundings, whatever the CPU.
          const double* wk = noise + k * STATE_DIM;
          for (int i = 0; i < STATE_DIM; ++i) {
            double sum = 0.0;
            for (int j = 0; j < STATE_DIM; ++j) sum += A[i * STATE_DIM + j] * x[j];
            for (int j = 0; j < INPUT_DIM; ++j) sum += B[i * INPUT_DIM + j] * u[j];
            next[i] = sum + wk[i];
          }
          vesk_shift_warm_start(&w);
        }
      });
    }
    py::list status;
    for (py::ssize_t i = 0; i < count * n_steps; ++i)
      status.append(status_text(code_data[i], polished_data[i]));
    py::dict out;
    out["x"] = x_out;
    out["u"] = u_out;
    out["iterations"] = iteration_out;
    out["code"] = code_out;
    out["polished"] = polished_out;
    out["status"] = py::module_::import("numpy").attr("array")(status).attr("reshape")(
        py::make_tuple(count, n_steps));
    return out;
  }

  void reset() {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(busy);
    work.state_slack.setZero();
    work.state_slack_new.setZero();
    work.state_dual.setZero();
    work.input_slack.setZero();
    work.input_slack_new.setZero();
    work.input_dual.setZero();
    // The hot try's back-off is history too.
    work.polish_hot_streak = work.polish_hot_wait = 0;
#if VESK_STAGE_CACHE
    // The adaptive penalty rewrites the cache as it solves; a cold start
    // starts from the constructor's rho and stages again.
    cache = start_cache;
#endif
  }
};

Cache compute_cache(const py::object& A, const py::object& B, const py::object& Q,
                    const py::object& R, const py::object& rho_given, const py::object& S) {
  const double rho = given_rho(rho_given);
  static VeskSettings settings;
  Cache result;
  static VeskWorkspace work;  // 13 KB: not for the stack of a Python thread
  std::memset(static_cast<void*>(&result.cache), 0, sizeof result.cache);
  std::memset(static_cast<void*>(&work), 0, sizeof work);
  read_matrix(A, "A", work.Adyn);
  read_input_matrix(B, work.Bdyn);
  read_weights(Q, R, S, work);
  VeskSolver solver{&settings, &result.cache, &work};
  const int code = vesk_compute_cache(&solver, rho);
  if (code != VESK_OK) raise(code);
  return result;
}

}  // namespace

// The module's name comes from the build: the build's own module is
// vesk._native, and each shape built on demand has a name of its own, so
// that several shapes live in one process.
#ifndef VESK_PYTHON_MODULE_NAME
#define VESK_PYTHON_MODULE_NAME _native
#endif

PYBIND11_MODULE(VESK_PYTHON_MODULE_NAME, m) {
  m.doc() = "ADMM for box-constrained linear MPC with a precomputed LQR cache, at one shape";
  m.attr("STATE_DIM") = STATE_DIM;
  m.attr("INPUT_DIM") = INPUT_DIM;
  m.attr("HORIZON") = HORIZON;
  m.attr("SCALAR") = VESK_SCALAR_IS_FLOAT ? "float" : "double";
  m.attr("STAGE_CACHE") = VESK_STAGE_CACHE != 0;  // terminal_weight= takes a weight of your own
  // The build's tables are the problem augmented with the previous input;
  // the package wraps them in the user's variables.
#if VESK_PYTHON_PROBLEM
  m.attr("RATE_LIMITED") = VESK_RATE_LIMITED != 0;
#else
  m.attr("RATE_LIMITED") = false;
#endif
  // A bound at or beyond it on its open side is no bound, as an infinity.
  m.attr("INFINITE_BOUND") = VESK_INFINITE_BOUND;
  m.attr("DEFAULT_RHO") = VESK_DEFAULT_RHO;
  // One vesk.Error for every shape's module, so that one except clause
  // catches the refusals of all; a module loaded outside the package makes
  // its own.
  try {
    error_type = py::object(py::module_::import("vesk._error").attr("Error")).release().ptr();
  } catch (const py::error_already_set&) {
    PyErr_Clear();
    error_type = PyErr_NewExceptionWithDoc(
        "vesk.Error", "A refusal of the library, with its sentence; .code is its VeskError code.",
        PyExc_ValueError, nullptr);
  }
  m.attr("Error") = py::reinterpret_borrow<py::object>(error_type);

  py::class_<Cache>(m, "Cache", py::module_local(),
                    "The infinite-horizon LQR tables of one model and rho, from compute_cache "
                    "or problem().")
      .def_property_readonly("rho", [](const Cache& c) { return static_cast<double>(c.cache.rho); })
      .def_property_readonly("Kinf", [](const Cache& c) { return to_numpy(c.cache.Kinf); })
      .def_property_readonly("Pinf", [](const Cache& c) { return to_numpy(c.cache.Pinf); })
      .def_property_readonly("Quu_inv", [](const Cache& c) { return to_numpy(c.cache.Quu_inv); })
      .def_property_readonly("AmBKt", [](const Cache& c) { return to_numpy(c.cache.AmBKt); });

  py::class_<Result>(m, "Result", py::module_local(), "The answer of one solve.")
      .def_readonly("u", &Result::u, "(HORIZON - 1, m): the planned inputs, one row per interval.")
      .def_readonly("x", &Result::x, "(HORIZON, n): the planned states, x[0] being x0.")
      .def_readonly("command", &Result::command,
                    "The input to apply: the first input slack clipped to the first knot's "
                    "input bounds, inside them even when max_iterations ran out.")
      .def_readonly("iterations", &Result::iterations, "ADMM iterations this solve took.")
      .def_readonly("converged", &Result::converged,
                    "True when the solve ended converged or polished (code 0).")
      .def_readonly("code", &Result::code,
                    "The solve's return: 0 converged (or polished), 1 max_iterations spent, 2 "
                    "proved infeasible. A solve the library refuses raises vesk.Error instead, "
                    "with its code and sentence.")
      .def_readonly("status", &Result::status,
                    "'converged' (the residual test passed), 'polished' (an exact finish was "
                    "accepted), 'max_iterations reached' (the budget ran out; the residuals "
                    "say how far it got, NaN when the data held one) or 'infeasible' (no input "
                    "sequence keeps the states inside their hard bounds from this x0; the "
                    "duals are cleared, and command is still inside the input bounds).")
      .def_readonly("residuals", &Result::residuals,
                    "The four residuals at the end, in the order of vesk.RESIDUALS: state "
                    "primal, input primal, state dual, input dual.")
      .def_readonly("polished", &Result::polished,
                    "Whether the solve ended at an accepted polish (Solver(polish=True)).")
      .def_readonly("polish_work", &Result::polish_work,
                    "(tries, solves, refused tries) of the polish in this solve: a try per "
                    "stable active set, up to 8 equality-constrained solves each.");
  py::tuple residual_names(4);
  for (std::size_t i = 0; i < 4; ++i) residual_names[i] = RESIDUAL_NAMES[i];
  m.attr("RESIDUALS") = residual_names;

  m.def("compute_cache", &compute_cache, py::arg("A"), py::arg("B"), py::arg("Q"), py::arg("R"),
        py::arg("rho") = py::none(), py::kw_only(), py::arg("S") = py::none(),
        R"doc(The infinite-horizon LQR cache for Q + rho I and R + rho I (and S).

Parameters
----------
A : array_like, shape (n, n)
    The model's state matrix: x[k+1] = A x[k] + B u[k].
B : array_like, shape (n, m), or (n,) with one input
    The model's input matrix.
Q : array_like, shape (n,) or (n, n)
    The state weight, or its diagonal.
R : array_like, shape (m,) or (m, m)
    The input weight, or its diagonal.
rho : float, optional
    The ADMM penalty the tables are for; None takes DEFAULT_RHO.
S : array_like, shape (n, m), optional
    The cross term of the stage cost between x[k] and u[k].

Returns
-------
Cache
    For ``Solver(..., cache=)``: its Kinf, Pinf, Quu_inv and AmBKt.

Raises
------
vesk.Error
    When the library refuses the model, weights or rho (a non-finite entry,
    rho not positive, a weight that makes the QP non-convex, an unstable
    mode the inputs cannot reach).
)doc");

  py::class_<Solver>(m, "Solver", py::module_local(),
                     "A solver of this module's shape; vesk.Solver makes one and describes "
                     "every parameter.")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&>(),
           py::arg("A"), py::arg("B"), py::arg("Q"), py::arg("R"), py::arg("rho") = py::none(),
           py::kw_only(), py::arg("x_min") = -INF, py::arg("x_max") = INF, py::arg("u_min") = -INF,
           py::arg("u_max") = INF, py::arg("tolerance") = 1e-6,
           py::arg("primal_tolerance") = py::none(), py::arg("dual_tolerance") = py::none(),
           py::arg("max_iterations") = VESK_DEFAULT_MAX_ITERATIONS, py::arg("check_interval") = 1,
           py::arg("cache") = py::none(), py::arg("polish") = true,
           py::arg("terminal_weight") = py::none(), py::arg("scaling") = py::none(),
           py::arg("adaptive_rho_interval") = py::none(),
           py::arg("state_bound_weight") = py::none(), py::arg("S") = py::none())
      .def("solve", &Solver::solve, py::arg("x0"), py::arg("xref"), py::arg("uref") = py::none(),
           py::arg("affine") = py::none(), py::arg("u_prev") = py::none(),
           R"doc(Solves the QP from x0 along a reference, warm-started from the last solve.

Parameters
----------
x0 : array_like, shape (n,)
    The measured state: the first knot, held.
xref : array_like, shape (HORIZON, n)
    The state reference, one row per knot (``vesk.reference_window`` cuts
    it from a longer table).
uref : array_like, shape (HORIZON - 1, m) or (m,), optional
    The input reference, one row per interval or the same on each; None:
    zero.
affine : array_like, shape (HORIZON - 1, n) or (n,), optional
    The affine term c of the dynamics, x[k+1] = A x[k] + B u[k] + c[k]
    (gravity, a linearisation's offset, a forecast of a known load), one
    row per interval or the same on each; None: zero, the linear model.
u_prev : None
    Only for the solver of a rate-limited build (``vesk.RATE_LIMITED``);
    given here, a ValueError.

Returns
-------
Result
    The plan (u, x), the command to apply, the status and the residuals.

Raises
------
ValueError, TypeError
    When an array has the wrong shape or is not real.
vesk.Error
    When the library refuses the data (x0 outside a hard box, a reference
    not finite or beyond INFINITE_BOUND, ...).
)doc")
      .def("solve_batch", &Solver::solve_batch, py::arg("x0s"), py::arg("xrefs"),
           py::arg("urefs") = py::none(), py::kw_only(), py::arg("threads") = py::none(),
           R"doc(Independent solves of many items at once, on native threads.

Each item starts where one ``solve`` would start now (this solver's warm
start), in a copy of the solver's records of its own, so that the answers
are those of one-at-a-time solves to the bit, in any order and on any
number of threads. The solver itself is left as it was. The GIL is
released while the items run.

Parameters
----------
x0s : array_like, shape (items, n)
    The initial state of each item.
xrefs : array_like, shape (HORIZON, n) or (items, HORIZON, n)
    The state reference: one for all items, or one per item.
urefs : array_like, shape (m,), (HORIZON - 1, m) or (items, HORIZON - 1, m), optional
    The input reference; None: zero.
threads : int, optional
    Native threads, one copy of the records each; None: one per core (at
    most one per item).

Returns
-------
dict of numpy.ndarray
    ``u`` (items, HORIZON - 1, m), ``x`` (items, HORIZON, n), ``command``
    (items, m), ``iterations``, ``code``, ``converged``, ``status``,
    ``polished`` (items,), ``residuals`` (items, 4), ``polish_work``
    (items, 3): what ``Result`` holds, stacked.

Raises
------
vesk.Error
    For the first item the library refuses; ``.index`` is that item.
)doc")
      .def("_state", &Solver::state, "The solver's records as bytes, for _from_state.")
      .def_static("_from_state", &Solver::from_state, py::arg("state"),
                  "A solver from Solver._state() of a solver of this module.")
      .def("_closed_loops", &Solver::closed_loops, py::arg("x0s"), py::arg("reference"),
           py::arg("steps"), py::arg("input_reference") = py::none(),
           py::arg("disturbances") = py::none(), py::arg("plant_A") = py::none(),
           py::arg("plant_B") = py::none(), py::arg("threads") = py::none(),
           "The closed loops of vesk.simulate, on native threads; see there.")
      .def("reset", &Solver::reset,
           "Forgets the warm start: the next solve starts cold, from the constructor's rho.")
      .def_property_readonly(
          "rho", [](const Solver& s) { return static_cast<double>(s.cache.rho); },
          "rho as the cache holds it now: the adaptive penalty moves it between and during "
          "solves.")
      .def_property_readonly(
          "state_bound_weight",
          [](const Solver& s) { return vector_to_numpy(s.work.state_bound_weight); },
          "(n,): per state element, 0 for a hard box, w > 0 for a soft one that costs w per "
          "unit outside it.")
#if VESK_STAGE_CACHE
      .def_property_readonly(
          "scaling", [](const Solver& s) { return s.settings.scaling != 0; },
          "True when the stages and tolerances are in units scaled by the bounds' half-ranges.")
      .def_property_readonly(
          "adaptive_rho_interval", [](const Solver& s) { return s.settings.adaptive_rho_interval; },
          "Every this many iterations the solve may move rho; 0: never.")
      .def_property_readonly(
          "scale",
          [](const Solver& s) {
            return py::make_tuple(vector_to_numpy(s.cache.state_scale),
                                  vector_to_numpy(s.cache.input_scale));
          },
          "(state scale (n,), input scale (m,)): x is solved as x / scale; ones without scaling.")
#endif
      .def("set_bounds", &Solver::set_bounds, py::kw_only(), py::arg("x_min") = py::none(),
           py::arg("x_max") = py::none(), py::arg("u_min") = py::none(),
           py::arg("u_max") = py::none(), py::arg("state_bound_weight") = py::none(),
           R"doc(Changes bounds between solves, keeping the warm start.

Parameters
----------
x_min, x_max : float or array_like, optional
    The state box: None (unchanged), a number (every element and knot),
    (n,) per element, or (HORIZON, n), one row per knot.
u_min, u_max : float or array_like, optional
    The input box: None (unchanged), a number, (m,), or (HORIZON - 1, m).
state_bound_weight : float or array_like, optional
    None (unchanged), a number or (n,): 0 keeps an element's box hard,
    w > 0 makes it soft at a cost of w per unit outside it.

Raises
------
vesk.Error
    When the bounds hold a NaN or cross; the old bounds stay.
)doc")
      .def("shift_warm_start", &Solver::shift_warm_start,
           "Moves the warm start one knot forward and repeats the last knot: between two "
           "control steps, the plan advanced by the step just applied.")
      .def("steady_state", &Solver::steady_state, py::arg("y"), py::kw_only(),
           py::arg("C") = py::none(), py::arg("weight") = py::none(), py::arg("u") = py::none(),
           py::arg("input_weight") = py::none(), py::arg("affine") = py::none(),
           R"doc(The steady state nearest a target, inside this solver's boxes.

Solves exactly the small QP: minimise 1/2 sum w_i (C x - y)_i^2 + 1/2 sum v_j (u - u_t)_j^2
subject to x = A x + B u + c, x and u inside the tightest box any knot holds (soft state boxes
taken as hard).

Parameters
----------
y : array_like, shape (k,)
    The output target, 1 <= k <= n; without C a state target of shape (n,).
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

Returns
-------
(x_ss, u_ss) : tuple of numpy.ndarray, shapes (n,) and (m,)

Raises
------
vesk.Error
    A target that is not finite, a negative weight, a steady state the target leaves
    undetermined (a state no input reaches: write a known disturbance as the affine term), or
    none inside the boxes.
ValueError, TypeError
    Arrays of the wrong shape or type.
)doc")
      .def("check", &Solver::check,
           "Checks everything the next solve reads, x0 being the last solve's (zero before the "
           "first); raises vesk.Error with the code and sentence of the first fault.");

#if VESK_PYTHON_PROBLEM
  m.def(
      "problem",
      []() {
        static VeskCache cache;
        static VeskWorkspace work;
        vesk_load_problem(&cache, &work);
        static ReferenceTable reference;
        vesk_load_reference(&reference);
        py::dict d;
        d["A"] = to_numpy(work.Adyn);
        d["B"] = to_numpy(work.Bdyn);
        // Full weights as matrices, with S; diagonal ones as vectors, S None.
        if (work.full_weights != 0) {
          d["Q"] = to_numpy(work.state_weight);
          d["R"] = to_numpy(work.input_weight);
          d["S"] = to_numpy(work.cross_weight);
        } else {
          d["Q"] = vector_to_numpy(work.Q);
          d["R"] = vector_to_numpy(work.R);
          d["S"] = py::none();
        }
        d["rho"] = static_cast<double>(cache.rho);
        d["x_min"] = vector_to_numpy(StateVector(work.state_min.col(0)));
        d["x_max"] = vector_to_numpy(StateVector(work.state_max.col(0)));
        d["u_min"] = vector_to_numpy(InputVector(work.input_min.col(0)));
        d["u_max"] = vector_to_numpy(InputVector(work.input_max.col(0)));
        d["state_bound_weight"] = vector_to_numpy(work.state_bound_weight);
        d["reference"] = to_numpy(reference.transpose());
        d["input_reference"] = to_numpy(
            Eigen::Map<const Eigen::Matrix<VeskScalar, REF_LENGTH, INPUT_DIM,
                                           INPUT_DIM == 1 ? Eigen::ColMajor : Eigen::RowMajor>>(
                Uref_data));
#if VESK_STAGE_CACHE
        d["terminal_weight"] = to_numpy(cache.QN);
#endif
        Cache stored;
        stored.cache = cache;
        d["cache"] = stored;  // the problem's own tables
        d["name"] = VESK_PROBLEM_NAME;
        d["title"] = problem_title_data;
        d["dt"] = dt_value;
        py::list state_names, input_names;
        for (const char* name : state_names_data) state_names.append(name);
        for (const char* name : input_names_data) input_names.append(name);
        d["state_names"] = state_names;
        d["input_names"] = input_names;
        return d;
      },
      R"doc(This build's problem, as a dict of numpy arrays and numbers.

Returns
-------
dict
    ``A`` (n, n), ``B`` (n, m), ``Q`` (n,), ``R`` (m,): the model and weights;
    ``rho``: the file's penalty; ``x_min``, ``x_max`` (n,), ``u_min``,
    ``u_max`` (m,): the first knot's boxes; ``state_bound_weight`` (n,);
    ``reference`` (REF_LENGTH, n) and ``input_reference`` (REF_LENGTH, m);
    ``terminal_weight`` (n, n), in the per-stage build only; ``cache``: the
    file's tables, a Cache; and for people ``name`` (the file's stem),
    ``title`` (the file's "name", or the stem), ``dt`` (seconds per step,
    0 when not given), ``state_names`` and ``input_names``.
)doc");

  // The file's QP as it stands, exact by default: without it a Solver left
  // at its defaults drops the file's terminal weight and the polish.
  py::reinterpret_borrow<py::class_<Solver>>(m.attr("Solver"))
      .def_static(
          "from_problem",
          [m](const py::kwargs& overrides) {
            const py::dict p = m.attr("problem")();
            auto given = [&](const char* key) {
              return overrides.contains(key) ? py::object(overrides[key]) : py::object(p[key]);
            };
            py::dict keywords;
            for (const char* key : {"x_min", "x_max", "u_min", "u_max", "state_bound_weight", "S"})
              keywords[key] = p[key];
#if VESK_STAGE_CACHE
            keywords["terminal_weight"] = p["terminal_weight"];
#endif
            keywords["polish"] = true;
            for (const auto& item : overrides) {
              const std::string key = py::str(item.first);
              if (key != "A" && key != "B" && key != "Q" && key != "R" && key != "rho")
                keywords[item.first] = item.second;
            }
            return m.attr("Solver")(given("A"), given("B"), given("Q"), given("R"), given("rho"),
                                    **keywords);
          },
          R"doc(The build's problem as its file states the QP, polished.

Its model, weights, rho, bounds, state_bound_weight and (per-stage build)
terminal weight, with polish=True so that each solve ends at the exact
optimum.

Parameters
----------
**overrides
    Any keyword of ``vesk.Solver``, ``A``, ``B``, ``Q``, ``R`` and ``rho``
    included, in place of the file's.

Returns
-------
Solver
)doc");
#endif

  m.def(
      "reference_window",
      [](const py::object& reference, const py::object& k) {
        const Array table = real_array(reference, "reference");
        if (table.ndim() != 2 || table.shape(0) < 1 || table.shape(1) < 1) {
          throw py::value_error(
              "reference must have shape (rows, columns) with at least one of "
              "each, got " +
              shape_text(table));
        }
        // A bool or a float as a row number is more likely a mistake.
        const bool is_bool =
            PyBool_Check(k.ptr()) || py::isinstance(k, py::module_::import("numpy").attr("bool_"));
        const py::object index =
            is_bool ? py::object() : py::reinterpret_steal<py::object>(PyNumber_Index(k.ptr()));
        if (!index) {
          PyErr_Clear();
          throw py::type_error("k must be an integer, got " + given_text(k));
        }
        int overflow = 0;
        const long long first = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow < 0 || (overflow == 0 && first < 0)) {
          throw py::value_error("k must be 0 or more, got " + given_text(k));
        }
        const py::ssize_t rows = table.shape(0), columns = table.shape(1);
        // Past the end every row is the last one, however far k goes.
        const py::ssize_t start = overflow > 0 || first >= rows ? rows - 1 : first;
        Array window({static_cast<py::ssize_t>(HORIZON), columns});
        auto out = window.mutable_unchecked<2>();
        const auto in = table.unchecked<2>();
        for (py::ssize_t j = 0; j < HORIZON; ++j) {
          const py::ssize_t row = std::min(start + j, rows - 1);
          for (py::ssize_t c = 0; c < columns; ++c) out(j, c) = in(row, c);
        }
        return window;
      },
      py::arg("reference"), py::arg("k"),
      R"doc(Rows k .. k + HORIZON - 1 of a reference, its last row repeated for those past the end.

The window of step k in a closed loop that runs the whole reference: near
the end the horizon aims at where the reference stops.

Parameters
----------
reference : array_like, shape (rows, columns)
    One row per time step, at least one row: a state reference such as
    ``vesk.problem()["reference"]``, or an input reference.
k : int
    The first row, 0 or more. From ``rows - 1`` on, every row of the window
    is the last one.

Returns
-------
numpy.ndarray, shape (HORIZON, columns)
    A new float64 array: ``xref`` for ``Solver.solve`` at step k. Of an input
    reference's window, ``[:-1]`` is the step's ``uref``.

Raises
------
TypeError
    When reference is not an array of real numbers, or k is not an integer
    (a bool or a float is refused).
ValueError
    When reference is not two-dimensional with at least one row and one
    column, or k is negative.
)doc");
}
