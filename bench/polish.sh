#!/usr/bin/env bash
# The exact finish at horizons 10, 30 and 50 (the built-in model as the
# problem file problems/quadrotor.json) and on the cart-pole: one benchmark
# build each, pinned to one CPU; prints the medians of the polish's
# benchmarks and one ADMM iteration, with the polish's counters.
#   bench/polish.sh [CPU]     (JOBS=6: parallel compiles)
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
mkdir -p build-polish-bench
problems=()
for horizon in 10 30 50; do
  problem=build-polish-bench/quadrotor_n$horizon.json
  sed "s/\"horizon\": 10,/\"horizon\": $horizon,/" problems/quadrotor.json >"$problem"
  problems+=("$problem")
done
problems+=(problems/cartpole.json)
for problem in "${problems[@]}"; do
  name=$(basename "$problem" .json)
  dir=build-polish-bench/$name
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCHMARKS=ON \
    -DBUILD_TESTING=OFF -DVESK_PROBLEM="$PWD/$problem" >/dev/null
  cmake --build "$dir" --target bench_admm --parallel "${JOBS:-6}" >/dev/null
  out=$dir/polish.json
  taskset -c "$cpu" "$dir/bench/bench_admm" \
    --benchmark_filter='^(vesk_solve_mpc/100_iterations|warm_up_from_rest/(plain|polished)|vesk_polish|warm_step/(plain|polished)|vesk_compute_polish_factor)$' \
    --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
  echo "== $name"
  /usr/bin/python3 - "$out" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if not b["name"].endswith("_median"):
        continue
    unit = {"ns": 1e-3, "us": 1.0}[b["time_unit"]]
    counters = " ".join(f"{k} {b[k]:g}" for k in
                        ("admm_iterations", "polish_tries", "polish_solves", "polish_refusals",
                         "polished") if k in b)
    print(f"  {b['name'][:-7]:34s} {b['real_time'] * unit:10.2f} us  {counters}")
PY
done
