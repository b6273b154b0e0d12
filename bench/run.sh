#!/usr/bin/env bash
# Builds the benchmarks and runs them pinned to one CPU, writing JSON.
#   bench/run.sh [CPU] [extra Google Benchmark flags...]
# CPU defaults to the last one. Results: build-bench/bench_admm.json.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
shift || true
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target bench_admm
taskset -c "$cpu" build-bench/bench/bench_admm \
  --benchmark_repetitions=20 --benchmark_report_aggregates_only=true \
  --benchmark_out=build-bench/bench_admm.json --benchmark_out_format=json "$@"
