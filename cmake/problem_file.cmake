# Reads what the configure step needs from a problem file: its name and the
# dimensions. The generator (tools/gen_problem.cpp) checks everything else
# when it writes the tables. Usable in script mode, so that a test can run it
# on a broken file.
#
#   vesk_read_problem_shape(<file>) sets, in the caller's scope,
#   VESK_PROBLEM_STATE_DIM, VESK_PROBLEM_INPUT_DIM, VESK_PROBLEM_HORIZON,
#   VESK_PROBLEM_REF_LENGTH, VESK_PROBLEM_NAME (the file's stem) and
#   VESK_PROBLEM_TERMINAL_WEIGHT (ON when the file has one),
#   VESK_PROBLEM_RATE_LIMITED (ON when it limits or weights the input rate:
#   the build then has n + m states, the previous input appended), or
#   stops with a message naming the file and the field.

function(vesk_problem_error file field text)
  message(FATAL_ERROR "problem file ${file}: ${field}: ${text}")
endfunction()

# An array member's length, or a fatal error when it is missing or not an array.
function(vesk_problem_array_length json file field out)
  string(JSON type ERROR_VARIABLE error TYPE "${json}" ${field})
  if(error)
    vesk_problem_error(${file} ${field} "missing")
  elseif(NOT type STREQUAL "ARRAY")
    vesk_problem_error(${file} ${field} "must be an array, is ${type}")
  endif()
  string(JSON length LENGTH "${json}" ${field})
  set(${out} ${length} PARENT_SCOPE)
endfunction()

function(vesk_read_problem_shape file)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "problem file ${file}: no such file")
  endif()
  file(READ "${file}" json)
  string(JSON type ERROR_VARIABLE error TYPE "${json}")
  if(error)
    message(FATAL_ERROR "problem file ${file}: not valid JSON: ${error}")
  elseif(NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "problem file ${file}: must hold one JSON object, holds ${type}")
  endif()

  vesk_problem_array_length("${json}" "${file}" Q state_dim)
  vesk_problem_array_length("${json}" "${file}" R input_dim)
  if(state_dim LESS 1)
    vesk_problem_error(${file} Q "needs at least one state weight")
  endif()
  if(input_dim LESS 1)
    vesk_problem_error(${file} R "needs at least one input weight")
  endif()

  string(JSON horizon ERROR_VARIABLE error GET "${json}" horizon)
  if(error)
    vesk_problem_error(${file} horizon "missing")
  elseif(NOT horizon MATCHES "^[0-9]+$" OR horizon LESS 2)
    vesk_problem_error(${file} horizon "must be a whole number of knots, at least 2; is ${horizon}")
  endif()

  # Without a reference the zero state is tracked, over the profiler's span.
  string(JSON type ERROR_VARIABLE error TYPE "${json}" reference)
  if(error)
    math(EXPR ref_length "${horizon} + 10")
  else()
    vesk_problem_array_length("${json}" "${file}" reference ref_length)
    math(EXPR needed "${horizon} + 10")
    if(ref_length LESS needed)
      vesk_problem_error(${file} reference
                         "has ${ref_length} rows; the profiler needs horizon + 10 = ${needed}")
    endif()
  endif()

  # A terminal weight of the file's own needs the per-stage cache.
  string(JSON type ERROR_VARIABLE error TYPE "${json}" terminal_weight)
  if(error)
    set(terminal_weight OFF)
  else()
    set(terminal_weight ON)
  endif()

  # Input-rate limits or costs: the build solves the augmented problem, with
  # the previous input as part of the state.
  set(rate_limited OFF)
  foreach(key input_rate_min input_rate_max input_rate_weight)
    string(JSON type ERROR_VARIABLE error TYPE "${json}" ${key})
    if(NOT error)
      set(rate_limited ON)
    endif()
  endforeach()
  if(rate_limited)
    math(EXPR state_dim "${state_dim} + ${input_dim}")
  endif()

  # The file's stem names the problem in the build (test data, messages); the
  # "name" key is for people. Only safe characters reach the generated header.
  get_filename_component(name "${file}" NAME_WE)
  string(REGEX REPLACE "[^A-Za-z0-9_.+-]" "_" name "${name}")

  set(VESK_PROBLEM_STATE_DIM ${state_dim} PARENT_SCOPE)
  set(VESK_PROBLEM_INPUT_DIM ${input_dim} PARENT_SCOPE)
  set(VESK_PROBLEM_HORIZON ${horizon} PARENT_SCOPE)
  set(VESK_PROBLEM_REF_LENGTH ${ref_length} PARENT_SCOPE)
  set(VESK_PROBLEM_NAME ${name} PARENT_SCOPE)
  set(VESK_PROBLEM_TERMINAL_WEIGHT ${terminal_weight} PARENT_SCOPE)
  set(VESK_PROBLEM_RATE_LIMITED ${rate_limited} PARENT_SCOPE)
endfunction()

# Script mode, for the tests: cmake -DPROBLEM=<file> -P problem_file.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vesk_read_problem_shape("${PROBLEM}")
  message("${VESK_PROBLEM_STATE_DIM} ${VESK_PROBLEM_INPUT_DIM} ${VESK_PROBLEM_HORIZON} "
          "${VESK_PROBLEM_REF_LENGTH} ${VESK_PROBLEM_NAME}")
endif()
