# The firmware page's stack and RAM figures (docs/firmware.md) against what a firmware build measured:
# the stack bound and the RAM split (the link's REPORT, from
# cmake/stack_bound.cmake) and the painted peaks the run printed.
#   cmake -DDOC=<docs/firmware.md> -DREPORT=<vesk_firmware_stack.txt> -DRUN=<firmware_run.txt>
#         -DCOLUMN=<m7_double_h10|m7_double_h31|m7_float_h10|m4_float_h10> [-DUPDATE=ON]
#         -P doc_stack_check.cmake
# Fails naming every cell that differs and what it should read. UPDATE=ON (or
# VESK_UPDATE_DOCS=1 in the environment) writes those cells instead.
# Prints "SKIPPED:" when the firmware did not run.

cmake_policy(SET CMP0007 NEW)  # a row's empty text before its first '|' stays an element

# Semicolons would split the lines into lists: held as a stand-in meanwhile.
set(semicolon "<semicolon>")

# Where each build's figures stand: "<row label>|<column>|<cell>", the row
# label as the page spells it, column 1 the first after the label, the cell
# with @bound@, @stack@, @static@, @solve@, @cache@ and @polish@ in it.
set(at_m7_double_h10
    "static RAM (`.data` + `.bss`${semicolon} the polish's factorisation included)|1|@static@"
    "stack: what the 256 KB of RAM leave|1|@stack@"
    "bound of the deepest call (the polished solve's try), from the call graphs|1|@bound@"
    "measured (painted): a solve / the cache / the factorisation and polish|1|@solve@ / @cache@ / @polish@"
    "static RAM (`.data` + `.bss`${semicolon} the stack takes the rest)|1|@static@"
    "stack at the deepest point of a solve (from reset, painted stack)|1|@solve@"
    "stack at the deepest point of `vesk_compute_cache`|1|@cache@"
    "stack at the deepest point of the polished solve and `vesk_polish`|1|@polish@ (bound: @bound@)")
set(at_m7_double_h31
    "static RAM (`.data` + `.bss`${semicolon} the polish's factorisation included)|2|@static@"
    "stack: what the 256 KB of RAM leave|2|@stack@"
    "bound of the deepest call (the polished solve's try), from the call graphs|2|@bound@"
    "measured (painted): a solve / the cache / the factorisation and polish|2|@solve@ / @cache@ / @polish@")
# The single-precision table: M4F float, M4F double, M7 double, M7 float.
set(chip_rows
    "static RAM (`.data` + `.bss`${semicolon} with the polish's factorisation)|@static@"
    "deepest stack, a solve|@solve@"
    "deepest stack, `vesk_compute_cache`|@cache@"
    "deepest stack, the factorisation and the polish (in double)|@polish@"
    "bound of the deepest call, from the call graphs|@bound@")
foreach(chip m4_float_h10:1 m7_double_h10:3 m7_float_h10:4)
  string(REPLACE ":" ";" chip "${chip}")
  list(GET chip 0 name)
  list(GET chip 1 column)
  foreach(row IN LISTS chip_rows)
    string(REPLACE "|" "|${column}|" row "${row}")
    list(APPEND at_${name} "${row}")
  endforeach()
endforeach()

if(NOT DEFINED at_${COLUMN})
  message(FATAL_ERROR "no figures in ${DOC} for ${COLUMN}")
endif()
if(NOT EXISTS "${RUN}")
  message("SKIPPED: no firmware run (${RUN}): the firmware check did not run")
  return()
endif()
if(NOT EXISTS "${REPORT}")
  message(FATAL_ERROR "the firmware ran, but its link wrote no stack report ${REPORT}")
endif()
if("$ENV{VESK_UPDATE_DOCS}" STREQUAL "1")
  set(UPDATE ON)
endif()

include("${REPORT}")
set(bound ${STACK_BOUND})
set(stack ${STACK_BYTES})
set(static ${STATIC_BYTES})
file(READ "${RUN}" run)
foreach(peak "solve:one solve" "cache:cache computation" "polish:polish")
  string(REPLACE ":" ";" peak "${peak}")
  list(GET peak 0 name)
  list(GET peak 1 what)
  if(NOT run MATCHES "# stack peak bytes, ${what}: ([0-9]+)")
    message(FATAL_ERROR "${RUN} has no line '# stack peak bytes, ${what}: ...'")
  endif()
  set(${name} ${CMAKE_MATCH_1})
endforeach()
# As the page writes them: 1,234.
foreach(name bound stack static solve cache polish)
  set(n "${${name}}")
  set(text "")
  while(n GREATER 999)
    math(EXPR rest "${n} % 1000")
    math(EXPR n "${n} / 1000")
    string(LENGTH "${rest}" digits)
    if(digits EQUAL 1)
      set(rest "00${rest}")
    elseif(digits EQUAL 2)
      set(rest "0${rest}")
    endif()
    set(text ",${rest}${text}")
  endwhile()
  set(${name} "${n}${text}")
endforeach()

file(READ "${DOC}" page)
string(REPLACE ";" "${semicolon}" page "${page}")
set(wrong "")
foreach(cell IN LISTS at_${COLUMN})
  string(REPLACE "|" ";" cell "${cell}")
  list(GET cell 0 label)
  list(GET cell 1 column)
  list(GET cell 2 expected)
  string(CONFIGURE "${expected}" expected @ONLY)
  set(start "\n| ${label} |")
  string(FIND "${page}" "${start}" at)
  string(FIND "${page}" "${start}" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "${DOC} has no single row '${label}' (edit this script's table too "
                        "when the page's tables change)")
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${page}" ${at} -1 line)
  string(FIND "${line}" "\n" end)
  string(SUBSTRING "${line}" 0 ${end} line)
  string(REPLACE "|" ";" cells "${line}")
  # The text before the first '|' is cells' first element, the label the second.
  math(EXPR index "${column} + 1")
  list(GET cells ${index} quoted)
  string(STRIP "${quoted}" quoted)
  if(NOT quoted STREQUAL expected)
    string(REPLACE "${semicolon}" ";" shown "${label}")
    string(APPEND wrong "\n  '${shown}', column ${column}: the page says '${quoted}', "
                        "the build measures '${expected}'")
    list(REMOVE_AT cells ${index})
    list(INSERT cells ${index} " ${expected} ")
    list(JOIN cells "|" fixed)
    string(REPLACE "${line}" "${fixed}" page "${page}")
  endif()
endforeach()

if(wrong AND UPDATE)
  string(REPLACE "${semicolon}" ";" page "${page}")
  file(WRITE "${DOC}" "${page}")
  message("updated ${DOC} for ${COLUMN}:${wrong}")
elseif(wrong)
  message(FATAL_ERROR "${DOC} quotes other figures than the ${COLUMN} firmware build "
                      "measures:${wrong}\nRun this test with VESK_UPDATE_DOCS=1 in the "
                      "environment to write them.")
else()
  message("${DOC} quotes the figures the ${COLUMN} build measures")
endif()
