#!/usr/bin/env bash
# Builds the benchmarks and runs them pinned to one CPU, writing JSON.
#   bench/run.sh [CPU] [extra Google Benchmark flags...]
# CPU defaults to the last one. Results: build-bench/bench_admm.json.
# BENCH_BUILD names another build directory and BENCH_CMAKE_ARGS adds
# configure arguments (make bench PROBLEM=... sets both).
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
shift || true
build=${BENCH_BUILD:-build-bench}
# Word splitting of the extra arguments is meant: they are separate options.
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target bench_admm
taskset -c "$cpu" "$build/bench/bench_admm" \
  --benchmark_repetitions=20 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bench_admm.json" --benchmark_out_format=json "$@"
