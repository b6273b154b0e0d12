#!/usr/bin/env bash
# Scaling and the adaptive penalty against today's iteration, on five
# problems in the units their files give, in per-stage builds (a problem
# without a terminal weight gets "lqr", so that the QP does not depend on
# rho): closed loops from rest and with a uniform input disturbance of a
# fifth of the input half-range, with and without the polish, every step's
# first input compared with its own QP's independent optimum
# (tools/closed_loop_reference.py --states, which starts each step at the
# state the loop reached).
#   bench/units.sh [CPU] [TOLERANCE] [BUDGET]   (JOBS=6: parallel compiles
#   and reference solves)
# A step counts as reached when the solve returned 0 within the budget and
# its first input lies within 1e-6 of the input range of the optimum's.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-$(($(nproc) - 1))}
tolerance=${2:-1e-6}
budget=${3:-10000}
jobs=${JOBS:-6}
out=${OUT:-build-units-bench}
builds=${BUILDS:-$out}  # BUILDS=DIR: reuse the builds there, run into $out
mkdir -p "$out"
# TABLE_ONLY=1: only the table, from the runs already in $out (OUT=DIR).
problems="quadrotor cartpole oscillating_masses dc_motor dc_motor_servo"
if [ -z "${TABLE_ONLY:-}" ]; then
for problem in $problems; do
  file=$out/$problem.json
  /usr/bin/python3 - "problems/$problem.json" "$file" <<'PY'
import json, sys
problem = json.load(open(sys.argv[1]))
problem.setdefault("terminal_weight", "lqr")
json.dump(problem, open(sys.argv[2], "w"), indent=1)
PY
  if [ -z "${BUILDS:-}" ]; then
    cmake -S . -B "$out/$problem" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DVESK_PROBLEM="$PWD/$file" >/dev/null
    cmake --build "$out/$problem" --target vesk_track --parallel "$jobs" >/dev/null
  fi
done
# setting name: vesk_track options
settings=(
  "today:--no-scaling --adaptive-rho 0"
  "scaled:--scaling --adaptive-rho 0"
  "adaptive:--no-scaling --adaptive-rho 25"
  "scaled+adaptive:--scaling --adaptive-rho 25"
)
: >"$out/runs.txt"
for problem in $problems; do
  amplitude=$(/usr/bin/python3 -c "import json, sys
p = json.load(open(sys.argv[1]))
lo, hi = p['input_min'], p['input_max']
lo = lo if isinstance(lo, list) else [lo]; hi = hi if isinstance(hi, list) else [hi]
print(min(h - l for l, h in zip(lo, hi)) / 2 / 5)" "problems/$problem.json")
  for loop in rest disturbed; do
    extra=""
    [ "$loop" = disturbed ] && extra="--disturbance $amplitude --seed 7"
    for polish in plain polish; do
      # The warm start kept, as these figures were measured (vesk_track
      # now shifts and polishes by default).
      popt="--no-polish --no-shift"
      [ "$polish" = polish ] && popt="--polish --no-shift"
      for entry in "${settings[@]}"; do
        name=${entry%%:*}
        options=${entry#*:}
        run=$problem-$loop-$polish-$name
        # shellcheck disable=SC2086
        taskset -c "$cpu" "$builds/$problem/vesk_track" --from-rest --budget "$budget" \
          --tolerance "$tolerance" --every 1000000 $extra $popt $options \
          --csv "$out/$run.csv" >"$out/$run.txt" || true
        echo "$problem $loop $polish $name $run" >>"$out/runs.txt"
      done
    done
  done
done
# The independent optimum of every step of every run, in parallel.
cut -d' ' -f1,5 "$out/runs.txt" | xargs -P "$jobs" -n 2 sh -c \
  '/usr/bin/python3 tools/closed_loop_reference.py "'"$out"'/$0.json" 100000 \
     --states "'"$out"'/$1.csv" >"'"$out"'/$1.reference.json"'
fi
/usr/bin/python3 - "$out" "$budget" <<'PY'
import csv, json, re, statistics, sys
out, budget = sys.argv[1], int(sys.argv[2])
rows = [line.split() for line in open(f"{out}/runs.txt")]
print(f"{'problem':<20}{'loop':<10}{'polish':<8}{'setting':<17}{'reached':>9}"
      f"{'median it':>10}{'worst it':>9}{'worst err':>11}{'median us':>10}{'worst us':>9}")
for problem, loop, polish, name, run in rows:
    file = json.load(open(f"{out}/{problem}.json"))
    m = len(file["R"])
    lo, hi = file["input_min"], file["input_max"]
    lo = lo if isinstance(lo, list) else [lo] * m
    hi = hi if isinstance(hi, list) else [hi] * m
    steps = [r for r in csv.DictReader(l for l in open(f"{out}/{run}.csv") if l[0] != "#")]
    reference = json.load(open(f"{out}/{run}.reference.json"))["steps"]
    reached, worst_error, iterations = 0, 0.0, []
    unknown = 0
    for step, exact in zip(steps, reference):
        iterations.append(int(step["iterations"]))
        if exact["u"] is None:  # no confirmed optimum: never counted as reached
            unknown += 1
            continue
        error = max(abs(float(step[f"u{a}"]) - exact["u"][0][a]) / (hi[a] - lo[a])
                    for a in range(m))
        worst_error = max(worst_error, error)
        reached += step["converged"] == "1" and error <= 1e-6
    text = open(f"{out}/{run}.txt").read()
    median_us, worst_us = re.search(r"solve time: median ([\d.]+) us, worst ([\d.]+) us",
                                    text).groups()
    print(f"{problem:<20}{loop:<10}{polish:<8}{name:<17}{reached:>5}/{len(steps):<3}"
          f"{int(statistics.median(iterations)):>10}{max(iterations):>9}{worst_error:>11.1e}"
          f"{float(median_us):>10.1f}{float(worst_us):>9.1f}"
          + (f"  ({unknown} steps without a confirmed optimum)" if unknown else ""))
PY
