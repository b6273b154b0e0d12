#!/usr/bin/env bash
# The built-in model at horizons 10, 30 and 50, each as a problem file, one
# benchmark build per horizon: the time of one ADMM iteration per interval of
# the horizon (vesk_solve_mpc/100_iterations), which should stay flat.
#   bench/horizons.sh [CPU]
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
mkdir -p build-horizons
for horizon in 10 30 50; do
  problem=build-horizons/quadrotor_n$horizon.json
  sed "s/\"horizon\": 10,/\"horizon\": $horizon,/" problems/quadrotor.json >"$problem"
  cmake -S . -B "build-horizons/n$horizon" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVESK_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF -DVESK_PROBLEM="$PWD/$problem" >/dev/null
  cmake --build "build-horizons/n$horizon" --target bench_admm >/dev/null
  echo "== horizon $horizon"
  taskset -c "$cpu" "build-horizons/n$horizon/bench/bench_admm" \
    --benchmark_filter='100_iterations' --benchmark_repetitions=10 \
    --benchmark_report_aggregates_only=true | grep -E '_(median|min) '
done
