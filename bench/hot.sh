#!/usr/bin/env bash
# The exact finish of two builds side by side: OLD and NEW are build
# directories of the same problem (bench_admm and vesk_track built), run by
# turns on one CPU, each benchmark ROUNDS times. Prints, per build, the
# median over the rounds of each benchmark's median, and the ratio NEW / OLD; then each
# build's exact closed loop from rest (tolerance 1e-10, warm start shifted)
# as vesk_track reports it. OLD's bench_admm must be built from this
# bench_admm.cpp for the closed loop's benchmark (it uses the public calls only).
#   bench/hot.sh OLD NEW [CPU] [ROUNDS]     (ROUNDS 7 by default)
set -euo pipefail
old=$1 new=$2
cpu=${3:-$(($(nproc) - 1))}
rounds=${4:-7}
benchmarks=(vesk_solve_mpc/100_iterations warm_up_from_rest/polished vesk_polish
  warm_step/polished closed_loop_from_rest/polished)
out=$(mktemp -d)
# Old and new by turns for each benchmark, so that both see the same load.
for round in $(seq "$rounds"); do
  for name in "${benchmarks[@]}"; do
    for side in old new; do
      dir=${!side}
      taskset -c "$cpu" "$dir/bench/bench_admm" --benchmark_filter="^$name\$" \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/$side-$round-${name//\//_}.json" --benchmark_out_format=json \
        >/dev/null 2>&1
    done
  done
done
/usr/bin/python3 - "$out" "$rounds" <<'PY'
import glob, json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
runs = {}
for side in ("old", "new"):
    for path in sorted(glob.glob(f"{out}/{side}-*.json")):
        for b in json.load(open(path))["benchmarks"]:
            if b["name"].endswith("_median"):
                unit = {"ns": 1e-3, "us": 1.0}[b["time_unit"]]
                entry = runs.setdefault((side, b["name"][:-7]), {"t": [], "b": b})
                entry["t"].append(b["real_time"] * unit)
names = sorted({name for _, name in runs})
for name in names:
    o = statistics.median(runs[("old", name)]["t"])
    n = statistics.median(runs[("new", name)]["t"])
    b = runs[("new", name)]["b"]
    counters = " ".join(f"{k} {b[k]:g}" for k in ("admm_iterations", "polish_tries",
                        "polish_solves", "polish_refusals") if k in b)
    print(f"{name:30s} old {o:9.2f} us  new {n:9.2f} us  new/old {n / o:5.2f}  ({counters})")
PY
for side in old new; do
  echo "== $side: exact closed loop from rest"
  taskset -c "$cpu" "${!side}/vesk_track" --from-rest --polish --shift --tolerance 1e-10 |
    grep -E '^(steps converged|iterations|solve time|polish):'
done
rm -r "$out"
