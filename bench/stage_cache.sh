#!/usr/bin/env bash
# The per-stage cache against the stationary one on the built-in model (as
# the problem file problems/quadrotor.json, whose per-stage build solves the
# same QP) at horizons 10 and 50: update_primal and one ADMM iteration
# (vesk_solve_mpc/100_iterations), four builds run by turns on one CPU, and
# the ratios per-stage / stationary of the medians. Also the records' sizes.
#   bench/stage_cache.sh [CPU] [ROUNDS]     (JOBS=6: parallel compiles)
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
rounds=${2:-3}
mkdir -p build-stage-bench
for horizon in 10 30 50; do
  problem=build-stage-bench/quadrotor_n$horizon.json
  sed "s/\"horizon\": 10,/\"horizon\": $horizon,/" problems/quadrotor.json >"$problem"
  for cache in OFF ON; do
    dir=build-stage-bench/n$horizon-$cache
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCHMARKS=ON \
      -DBUILD_TESTING=OFF -DVESK_PROBLEM="$PWD/$problem" -DVESK_STAGE_CACHE=$cache >/dev/null
    cmake --build "$dir" --target bench_admm --parallel "${JOBS:-6}" >/dev/null
  done
done
declare -A primal iteration
for round in $(seq "$rounds"); do
  for horizon in 10 50; do
    for cache in OFF ON; do
      out=build-stage-bench/run.json
      taskset -c "$cpu" "build-stage-bench/n$horizon-$cache/bench/bench_admm" \
        --benchmark_filter='^(ours/update_primal|vesk_solve_mpc/100_iterations)$' \
        --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
        --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
      # The medians' real time, in ns and in us.
      read -r p i < <(/usr/bin/python3 -c "import json, sys
runs = {b['name']: b['real_time'] for b in json.load(open(sys.argv[1]))['benchmarks']}
print(runs['ours/update_primal_median'], runs['vesk_solve_mpc/100_iterations_median'])" "$out")
      primal[$horizon-$cache]+=" $p"
      iteration[$horizon-$cache]+=" $i"
    done
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf "%-8s %-10s %22s %28s\n" horizon cache "update_primal [ns]" "100 iterations [us]"
for horizon in 10 50; do
  for cache in OFF ON; do
    printf "%-8s %-10s %22s %28s\n" "$horizon" "$cache" \
      "$(echo "${primal[$horizon-$cache]}" | median)" "$(echo "${iteration[$horizon-$cache]}" | median)"
  done
  p_off=$(echo "${primal[$horizon-OFF]}" | median); p_on=$(echo "${primal[$horizon-ON]}" | median)
  i_off=$(echo "${iteration[$horizon-OFF]}" | median); i_on=$(echo "${iteration[$horizon-ON]}" | median)
  awk -v a="$p_on" -v b="$p_off" -v c="$i_on" -v d="$i_off" -v n="$horizon" \
    'BEGIN {printf "horizon %s, per-stage / stationary: update_primal %.3f, one iteration %.3f\n", n, a / b, c / d}'
done
echo "records (bytes):"
for horizon in 10 30 50; do
  for cache in OFF ON; do
    "build-stage-bench/n$horizon-$cache/bench/bench_admm" --benchmark_filter='^ours/update_dual$' \
      --benchmark_min_time=0.001 2>&1 | grep -E '^(cache|cache_bytes|workspace_bytes):' |
      tr '\n' ' ' | sed "s/^/  horizon $horizon: /"
    echo
  done
done
