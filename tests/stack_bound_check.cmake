# cmake/stack_bound.cmake on small call graphs in GCC's format, one case a
# row: the bound and its path where one exists, the refusal where none does,
# and the build's failure, saying how much is needed, when the stack is short.
#   cmake -DSCRIPT=<stack_bound.cmake> -DWORK_DIR=<dir> -P stack_bound_check.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)

# A graph line by line: "f 16" a function with its frame, "f > g" a call,
# "f > *" a call through a pointer; a callee never given a frame is a
# library function.
include(${CMAKE_CURRENT_LIST_DIR}/case_verdict.cmake)

function(write_graph file)
  set(text "graph: { title: \"${file}\"\n")
  foreach(line IN LISTS ARGN)
    if(line MATCHES "^([^ ]+) ([0-9]+)( dynamic)?$")
      set(kind static)
      if(CMAKE_MATCH_3)
        set(kind dynamic)
      endif()
      string(APPEND text "node: { title: \"${CMAKE_MATCH_1}\" label: \"void ${CMAKE_MATCH_1}()\\n"
                         "${file}:1:1\\n${CMAKE_MATCH_2} bytes (${kind})\" }\n")
    elseif(line MATCHES "^([^ ]+) > (.+)$")
      set(target "${CMAKE_MATCH_2}")
      if(target STREQUAL "*")
        set(target __indirect_call)
      endif()
      string(APPEND text "node: { title: \"${target}\" label: \"void ${target}()\\n<built-in>\" "
                         "shape : ellipse }\n"
                         "edge: { sourcename: \"${CMAKE_MATCH_1}\" targetname: \"${target}\" }\n")
    endif()
  endforeach()
  file(WRITE ${WORK_DIR}/${file} "${text}}\n")
endfunction()

# check(name STACK <bytes> ENTRIES <f..> [INDIRECT <f..>] EXPECT <regex> [FAILS])
# on the graphs written before it.
function(check name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAILS" "STACK;EXPECT" "ENTRIES;INDIRECT;GRAPHS")
  set(graphs "")
  foreach(graph IN LISTS arg_GRAPHS)
    list(APPEND graphs ${WORK_DIR}/${graph})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} "-DGRAPHS=${graphs}" "-DENTRIES=${arg_ENTRIES}"
                          "-DINDIRECT=${arg_INDIRECT}" -DSTACK_BYTES=${arg_STACK} -P ${SCRIPT}
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  string(REGEX REPLACE "\n *" " " output "${output}")
  case_verdict(${name} "${status}" "${output}" "${arg_FAILS}" "${arg_EXPECT}")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# The deepest chain, not the first or the widest: 16 + 100 + 1000.
write_graph(chain.ci "main 16" "main > wide" "main > deep" "wide 900" "deep 100" "deep > leaf"
            "leaf 1000")
check(the_deepest_chain_and_its_path GRAPHS chain.ci ENTRIES main STACK 100000
      EXPECT "stack bound 1116 bytes: void main.. 16 > void deep.. 100 > void leaf.. 1000")
# 1116 with the 1 KB margin is 2140: one byte less fails, naming both.
check(a_stack_that_holds_bound_and_margin_passes GRAPHS chain.ci ENTRIES main STACK 2140
      EXPECT "needs up to 1116, 2140 with the margin")
check(a_byte_short_fails_saying_what_is_needed GRAPHS chain.ci ENTRIES main STACK 2139 FAILS
      EXPECT "the stack has 2139 bytes. the deepest call needs up to 1116 bytes, 2140 with the margin")
# Above 8 KB the margin is an eighth.
write_graph(large.ci "main 16000")
check(the_margin_is_an_eighth_of_a_large_bound GRAPHS large.ci ENTRIES main STACK 17999 FAILS
      EXPECT "18000 with the margin")

# Functions defined in another graph are found there; the largest of two
# definitions counts; what no graph defines is a library call.
write_graph(caller.ci "main 16" "main > shared" "main > memcpy")
write_graph(callee.ci "shared 300")
write_graph(again.ci "shared 500")
check(calls_across_graphs_take_the_largest_definition GRAPHS caller.ci callee.ci again.ci
      ENTRIES main STACK 100000 EXPECT "stack bound 516 bytes")
write_graph(library.ci "main 16" "main > memcpy")
check(a_library_call_is_given_its_allowance GRAPHS library.ci ENTRIES main STACK 100000
      EXPECT "stack bound 272 bytes: .* > void memcpy.. .library. 256")

# Calls through pointers reach the deepest of the named targets, and static
# initialisers unnamed.
write_graph(pointer.ci "main 16" "main > *" "writer 700" "small 10")
check(a_pointer_call_reaches_its_deepest_target GRAPHS pointer.ci ENTRIES main
      INDIRECT small writer STACK 100000 EXPECT "stack bound 716 bytes: .* > void writer.. 700")
write_graph(initialiser.ci "main 16" "main > *" "_GLOBAL__sub_I_x 2000")
check(a_pointer_call_reaches_static_initialisers GRAPHS initialiser.ci ENTRIES main
      STACK 100000 EXPECT "stack bound 2016 bytes")
check(a_pointer_call_without_targets_has_no_bound GRAPHS pointer.ci ENTRIES main STACK 100000
      FAILS EXPECT "calls through a pointer, and no targets were given")
check(an_unknown_pointer_target_is_refused GRAPHS pointer.ci ENTRIES main INDIRECT writ
      STACK 100000 FAILS EXPECT "no function writ, a target of calls through pointers")

# Of several entries, the deepest.
write_graph(entries.ci "main 16" "handler 40" "handler > leaf" "leaf 100")
check(the_deepest_of_the_entries GRAPHS entries.ci ENTRIES main handler STACK 100000
      EXPECT "stack bound 140 bytes: void handler")

# Refused: recursion, a frame of run-time size, an entry that is not there,
# a missing graph.
write_graph(recursive.ci "main 16" "main > a" "a 8" "a > b" "b 8" "b > a")
check(recursion_has_no_bound GRAPHS recursive.ci ENTRIES main STACK 100000 FAILS
      EXPECT "is recursive")
write_graph(dynamic.ci "main 16" "main > a" "a 8 dynamic")
check(a_frame_of_run_time_size_has_no_bound GRAPHS dynamic.ci ENTRIES main STACK 100000 FAILS
      EXPECT "void a.. has a frame of run-time size")
check(an_entry_not_in_the_graphs_is_refused GRAPHS chain.ci ENTRIES start STACK 100000 FAILS
      EXPECT "no function start in the call graphs")
check(a_missing_graph_is_refused GRAPHS chain.ci missing.ci ENTRIES main STACK 100000 FAILS
      EXPECT "no call graph .*missing.ci: compile with -fcallgraph-info=su")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
