# The verdict on one case of a script's own tests, for the scripts that run
# another script on made-up input: it should fail (FAILS) or pass, and say
# `expect`. Prints "ok" or "FAIL" with why, and counts a failure into the
# caller's `failures`, which the caller hands on to its own caller.
function(case_verdict name status output fails expect)
  set(wrong "")
  if(fails AND status EQUAL 0)
    set(wrong "passed")
  elseif(NOT fails AND NOT status EQUAL 0)
    set(wrong "failed")
  elseif(NOT output MATCHES "${expect}")
    set(wrong "does not say '${expect}'")
  endif()
  if(wrong)
    message("FAIL ${name}: ${wrong}: ${output}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  else()
    message("ok   ${name}")
  endif()
endfunction()
