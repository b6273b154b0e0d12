#!/usr/bin/env bash
# Lists what the last ctest run in a build directory skipped, in whole or in
# part, because the build's problem lacks a test's premise (bounds that bind,
# a feasible start, ...), each with the sentence that says which:
#   scripts/skip-reasons.sh build-mine
# Prints nothing when there is none. The make targets run it after ctest,
# and CI fails a build of the project's own problems for which it prints.
set -euo pipefail

log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
# A test's output follows its "n/m Test: name" line; a reason shared by two
# tests (one image run twice) is printed once.
awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
     /not applicable to this problem: / {
       line = $0
       sub(/^[ #]*/, "", line)
       if (!seen[line]++) reasons[++n] = "  " test ": " line
     }
     END {
       if (n == 0) exit
       print "Not applicable to this problem (skipped, or a part of the test skipped):"
       for (i = 1; i <= n; ++i) print reasons[i]
     }' "$log"
