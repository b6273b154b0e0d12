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
# A test's output follows its "n/m Test: name" line, and ctest notes a skip
# after it. A reason shared by two tests (one image run twice) is printed
# once, with the test that was skipped for it.
awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
     /^Skip regular expression found|^Skip return code/ { skipped[test] = 1 }
     /not applicable to this problem: / {
       line = $0
       sub(/^[ #]*/, "", line)
       if (!(line in first)) { order[++n] = line; first[line] = test }
       seen[line, test] = 1
     }
     END {
       if (n == 0) exit
       print "Not applicable to this problem (skipped, or a part of the test skipped):"
       for (i = 1; i <= n; ++i) {
         line = order[i]
         shown = first[line]
         for (t in skipped) if ((line, t) in seen) shown = t
         print "  " shown ": " line
       }
     }' "$log"
