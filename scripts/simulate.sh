#!/usr/bin/env bash
# The seeded simulation of uploads (tests/simulation), outside CI:
#   scripts/simulate.sh --seed N [--steps M]      replays one seed and prints its steps
#   scripts/simulate.sh --runs N [--steps M] [--jobs J] [--start S]
#                                                 runs N fresh seeds (from a random start,
#                                                 or S), one process a seed, J at once
# Builds test_simulation first in the sanitizer build of scripts/test.sh (build-test, or
# KAVLO_TEST_BUILD_DIR). A run of seeds lists every failure with its seed and the invariant
# it broke, keeps each failure's report (its steps) in <build>/simulate-failures/, and ends
# non-zero when there was one. KAVLO_SIM_WEIGHTS, KAVLO_SIM_STATUSES, KAVLO_SIM_REQUESTS,
# KAVLO_SIM_HOLDS, KAVLO_SIM_ANSWERS, KAVLO_SIM_LIGHT and KAVLO_SIM_LENIENT tune a hunt
# (tests/simulation/Simulation.h).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

seed="" runs="" steps=60 jobs=$(nproc) start=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --steps) steps=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --start) start=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "simulate.sh: unknown argument $1" >&2; usage ;;
  esac
done
[ -n "$seed" ] || [ -n "$runs" ] || usage

build=${KAVLO_TEST_BUILD_DIR:-build-test}
# A relative build folder is the checkout's.
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" --target test_simulation >/dev/null
binary="$build/test_simulation"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export KAVLO_LOG=${KAVLO_LOG:-off}

if [ -n "$seed" ]; then
  KAVLO_SIM_SEED=$seed KAVLO_SIM_STEPS=$steps KAVLO_SIM_VERBOSE=1 \
    "$binary" --gtest_filter=SimulationTest.OneSeed --gtest_brief=1
  exit $?
fi

if [ -z "$start" ]; then
  start=$(( ($(od -An -N4 -tu4 /dev/urandom) % 1000000000) + 1000 ))
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
kept="$build/simulate-failures"
mkdir -p "$kept"
echo "simulate: $runs seeds from $start, $steps steps each, $jobs at once"
began=$(date +%s)

one() {
  local s=$1
  if KAVLO_SIM_SEED=$s KAVLO_SIM_STEPS=$steps "$binary" --gtest_filter=SimulationTest.OneSeed \
    >"$out/$s.log" 2>&1; then
    rm -f "$out/$s.log"
    echo pass >"$out/$s.ok"
  else
    local why
    why=$(grep -m1 -o 'invariant [0-9a-z]* broken: .*' "$out/$s.log" || true)
    [ -n "$why" ] || why="the process failed: $(grep -m1 -E 'ERROR|Failure|runtime error' "$out/$s.log" || echo 'see its log')"
    echo "$why" >"$out/$s.fail"
    cp "$out/$s.log" "$kept/$s.log"
    echo "FAIL seed $s: $why"
  fi
}
export -f one
export out steps binary kept

seq "$start" $(( start + runs - 1 )) | xargs -P "$jobs" -I{} bash -c 'one {}' &
runner=$!
while kill -0 "$runner" 2>/dev/null; do
  sleep 5
  done_count=$(find "$out" -name '*.ok' -o -name '*.fail' | wc -l)
  echo "simulate: $done_count / $runs done"
done
wait "$runner" || true

elapsed=$(( $(date +%s) - began ))
failures=$(find "$out" -name '*.fail' | sort -V)
echo "simulate: $runs seeds in ${elapsed} s"
if [ -n "$failures" ]; then
  echo "simulate: $(echo "$failures" | wc -l) failed:"
  for f in $failures; do
    echo "  seed $(basename "$f" .fail): $(cat "$f")"
  done
  echo "their reports (steps and replay line): $kept/<seed>.log"
  echo "replay one with: scripts/simulate.sh --seed N --steps $steps"
  exit 1
fi
echo "simulate: no failure"
