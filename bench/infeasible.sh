#!/usr/bin/env bash
# Closed loops in which the hard state boxes cannot hold for some steps, with
# hard and soft boxes, plain and polished, every step checked against cvxopt
# (bench/infeasible.py): a quarter-car suspension over a 5 cm bump
# (problems/quarter_car.json), the built-in quadrotor started 6 above its
# reference velocities, and the cart-pole (problems/cartpole.json) driven
# toward the end of its track from two starts. Builds the three Python
# modules it needs, runs the scenarios in parallel and prints the tables.
#   bench/infeasible.sh            (JOBS=4: cvxopt workers per scenario;
#                                   OUT=DIR: builds and results, default
#                                   build-infeasible-bench; TABLE_ONLY=1:
#                                   only the tables from the results in OUT)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${OUT:-build-infeasible-bench}
jobs=${JOBS:-4}
python=/usr/bin/python3
mkdir -p "$out"
scenarios="suspension:quarter_car quadrotor:builtin cartpole:cartpole cartpole-edge:cartpole"
if [ -z "${TABLE_ONLY:-}" ]; then
  for build in quarter_car builtin cartpole; do
    problem=""
    [ "$build" != builtin ] && problem="-DVESK_PROBLEM=$PWD/problems/$build.json"
    # shellcheck disable=SC2086
    cmake -S . -B "$out/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DVESK_PYTHON=ON -DPython_EXECUTABLE=$python $problem >/dev/null
    cmake --build "$out/$build" --target vesk_python >/dev/null
  done
  pids=()
  for entry in $scenarios; do
    name=${entry%%:*}
    build=${entry#*:}
    PYTHONPATH="$out/$build/python" $python bench/infeasible.py run "$name" \
      "$out/$name.json" --jobs "$jobs" 2>"$out/$name.log" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
fi
files=""
for entry in $scenarios; do files="$files $out/${entry%%:*}.json"; done
# shellcheck disable=SC2086
$python bench/infeasible.py tables $files
