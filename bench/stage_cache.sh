#!/usr/bin/env bash
# The per-stage cache against the stationary one on the built-in model (as
# the problem file problems/quadrotor.json, whose per-stage build solves the
# same QP) at horizons 10, 30 and 50: each phase of an iteration, the
# residual test, and one ADMM iteration (vesk_solve_mpc/100_iterations over
# 100; both builds run the same 100), six builds run by turns on one CPU, and
# the ratios per-stage / stationary of the medians. Also the records' sizes.
#   bench/stage_cache.sh [CPU] [ROUNDS]     (JOBS=6: parallel compiles;
#                                           MIN_TIME=0.1: seconds a repetition)
# COUNT=1 adds instructions per call of each phase and per iteration, under
# callgrind in x86-64-v3 builds (valgrind runs no AVX-512): the same on every
# run, where the times move with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
rounds=${2:-3}
horizons="10 30 50"
phases=(backward_pass_grad forward_pass update_primal update_slack update_dual update_linear_cost
        residuals_pass)
mkdir -p build-stage-bench
configure() {  # directory, horizon, cache, extra arguments
  local dir=$1 horizon=$2 cache=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCHMARKS=ON \
    -DBUILD_TESTING=OFF -DVESK_PROBLEM="$PWD/build-stage-bench/quadrotor_n$horizon.json" \
    -DVESK_STAGE_CACHE="$cache" "$@" >/dev/null
  cmake --build "$dir" --target bench_admm --parallel "${JOBS:-6}" >/dev/null
}
for horizon in $horizons; do
  sed "s/\"horizon\": 10,/\"horizon\": $horizon,/" problems/quadrotor.json \
    >"build-stage-bench/quadrotor_n$horizon.json"
  for cache in OFF ON; do
    configure "build-stage-bench/n$horizon-$cache" "$horizon" "$cache"
  done
done
filter="^(ours/($(IFS='|'; echo "${phases[*]}"))|vesk_solve_mpc/100_iterations)\$"
# times[horizon-cache-name]: the medians of the rounds, in ns.
declare -A times
for _ in $(seq "$rounds"); do
  for horizon in $horizons; do
    for cache in OFF ON; do
      out=build-stage-bench/run.json
      taskset -c "$cpu" "build-stage-bench/n$horizon-$cache/bench/bench_admm" \
        --benchmark_filter="$filter" --benchmark_repetitions=10 \
        --benchmark_min_time="${MIN_TIME:-0.1}" \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
      # Each median's real time in ns; one iteration is the hundredth of a solve.
      while read -r name value; do
        times[$horizon-$cache-$name]+=" $value"
      done < <(/usr/bin/python3 -c "import json, sys
scale = {'ns': 1, 'us': 1e3, 'ms': 1e6}
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if b.get('aggregate_name') != 'median':
        continue
    name = b['run_name'].removeprefix('ours/')
    ns = b['real_time'] * scale[b['time_unit']]
    if name == 'vesk_solve_mpc/100_iterations':
        name, ns = 'iteration', ns / 100
    print(name, ns)" "$out")
    done
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "medians of $rounds rounds (each the median of 10 repetitions), ns; CPU $cpu"
for horizon in $horizons; do
  printf "\nhorizon %s\n%-20s %12s %12s %8s\n" "$horizon" phase stationary per-stage ratio
  for name in "${phases[@]}" iteration; do
    off=$(echo "${times[$horizon-OFF-$name]}" | median)
    on=$(echo "${times[$horizon-ON-$name]}" | median)
    awk -v n="$name" -v a="$off" -v b="$on" 'BEGIN {printf "%-20s %12.1f %12.1f %7.3fx\n", n, a, b, b / a}'
  done
done
echo
echo "records (bytes):"
for horizon in $horizons; do
  for cache in OFF ON; do
    "build-stage-bench/n$horizon-$cache/bench/bench_admm" --benchmark_filter='^ours/update_dual$' \
      --benchmark_min_time=0.001 2>&1 | grep -E '^(cache|cache_bytes|workspace_bytes):' |
      tr '\n' ' ' | sed "s/^/  horizon $horizon: /"
    echo
  done
done
[ "${COUNT:-0}" = 1 ] || exit 0

# One benchmark iteration of 100 ADMM iterations after the converged solve
# that loads the records: the phases' inclusive instructions over their calls.
echo
echo "instructions (callgrind, x86-64-v3): per call of each phase, and per iteration of vesk_solve_mpc"
for horizon in $horizons; do
  printf "\nhorizon %s\n" "$horizon"
  for cache in OFF ON; do
    dir=build-stage-bench/n$horizon-$cache-v3
    configure "$dir" "$horizon" "$cache" -DVESK_ARCH=x86-64-v3
    valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" "$dir/bench/bench_admm" \
      --benchmark_filter='^vesk_solve_mpc/100_iterations$' --benchmark_min_time=1e-9 \
      >/dev/null 2>&1
    callgrind_annotate --tree=calling --inclusive=yes "$dir/callgrind.out" >"$dir/callgrind.txt"
  done
  /usr/bin/python3 - "build-stage-bench/n$horizon-OFF-v3/callgrind.txt" \
    "build-stage-bench/n$horizon-ON-v3/callgrind.txt" <<'EOF'
import re, sys

def counts(path):
    # The callees of vesk_solve_mpc, each with its inclusive count and calls.
    found, inside = {}, False
    for line in open(path):
        if re.search(r"\*\s+\S*:vesk_solve_mpc \[", line):
            inside, total = True, int(line.split()[0].replace(",", ""))
            continue
        if inside:
            m = re.match(r"\s*([\d,]+) .*>\s+\S*?:([A-Za-z_]\w*)[\s(].*\((\d+)x\)", line)
            if not m:
                break
            found[m.group(2)] = (int(m.group(1).replace(",", "")), int(m.group(3)))
    iterations = found["backward_pass_grad"][1]
    per_call = {name: n / calls for name, (n, calls) in found.items()}
    per_call["iteration"] = total / iterations
    return per_call

off, on = counts(sys.argv[1]), counts(sys.argv[2])
print(f"{'function':<24} {'stationary':>10} {'per-stage':>10} {'ratio':>8}")
names = ["backward_pass_grad", "forward_pass", "update_slack", "update_dual",
         "update_linear_cost", "residuals_pass", "adapt_rho", "watch_proves_infeasible",
         "iteration"]
for name in names:
    a, b = off.get(name), on.get(name)
    if b is None:
        continue
    if a is None:
        print(f"{name:<24} {'-':>10} {b:10.0f}")
    else:
        print(f"{name:<24} {a:10.0f} {b:10.0f} {b / a:7.3f}x")
EOF
done
