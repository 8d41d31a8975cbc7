#!/usr/bin/env bash
# The seeded simulation of uploads (tests/simulation), outside CI:
#   scripts/simulate.sh --seed N [--steps M]      replays one seed and prints its steps
#   scripts/simulate.sh --runs N [--steps M] [--jobs J] [--start S]
#                                                 runs N fresh seeds (from a random start,
#                                                 or S), one process a seed, J at once
#   scripts/simulate.sh --mutants [--runs N] [--jobs J]
#                                                 puts back each fault of
#                                                 tests/simulation/mutants/ in turn (a copy
#                                                 of the tree, built once, rebuilt per
#                                                 patch) and runs the regression table, the
#                                                 CI and rare seeds (each up to 3 times,
#                                                 KAVLO_SIM_REPEAT) and N fresh seeds (0 by
#                                                 default) until one catches it; prints a
#                                                 table and ends non-zero when one is not
#                                                 caught
# Builds test_simulation first in the sanitizer build of scripts/test.sh (build-test, or
# KAVLO_TEST_BUILD_DIR, relative to the checkout or absolute). A run of seeds lists every
# failure with its seed and the invariant it broke, keeps each failure's report (its
# steps) in <build>/simulate-failures/, and ends non-zero when there was one.
# KAVLO_SIM_WEIGHTS, KAVLO_SIM_STATUSES, KAVLO_SIM_REQUESTS, KAVLO_SIM_HOLDS,
# KAVLO_SIM_ANSWERS, KAVLO_SIM_LIGHT, KAVLO_SIM_GENERATOR and KAVLO_SIM_ORDER tune a
# hunt (tests/simulation/Simulation.h).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

seed="" runs="" steps=60 jobs=$(nproc) start="" mutants=""
while [ $# -gt 0 ]; do
  case "$1" in
    --mutants) mutants=1; shift ;;
    --seed) seed=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --steps) steps=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --start) start=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "simulate.sh: unknown argument $1" >&2; usage ;;
  esac
done
[ -n "$seed" ] || [ -n "$runs" ] || [ -n "$mutants" ] || usage

build=${KAVLO_TEST_BUILD_DIR:-build-test}
# A relative build folder is the checkout's.
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export KAVLO_LOG=${KAVLO_LOG:-off}

if [ -n "$mutants" ]; then
  # A copy of the tree beside the build (its files' times kept, so that a rebuild after a
  # patch compiles what the patch touched), built once in its own folder.
  scratch="$build/mutants"
  tree="$scratch/tree"
  mkdir -p "$tree"
  # Only the files whose content changed are copied (with a new time), so that the build
  # compiles them and nothing else.
  stage="$scratch/stage"
  rm -rf "$stage" && mkdir -p "$stage"
  git ls-files -co --exclude-standard | grep -v '^build' | tar -cf - -T - | (cd "$stage" && tar -xpf -)
  (cd "$stage" && find . -type f) | while read -r f; do
    if ! cmp -s "$stage/$f" "$tree/$f"; then
      mkdir -p "$(dirname "$tree/$f")"
      cp "$stage/$f" "$tree/$f"
    fi
  done
  rm -rf "$stage"
  # A run stopped with a patch applied left objects built from it: the files it touched
  # are newer than them again, so that they are built anew.
  if [ -f "$scratch/applied" ]; then
    sed -n 's|^+++ b/||p' "$(cat "$scratch/applied")" | while read -r f; do touch "$tree/$f"; done
    rm -f "$scratch/applied"
  fi
  if [ ! -f "$scratch/build/CMakeCache.txt" ]; then
    cmake -S "$tree" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON >/dev/null
  fi
  half=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
  bin="$scratch/build/test_simulation"
  table=""
  missed=0
  # KAVLO_SIM_MUTANTS picks some of them by a pattern of their names ("0[13]-*").
  for patch in tests/simulation/mutants/${KAVLO_SIM_MUTANTS:-*}.patch; do
    name=$(basename "$patch" .patch)
    abs="$(pwd)/$patch"
    if ! patch -d "$tree" -p1 -s -f --dry-run <"$abs" >/dev/null 2>&1; then
      table+="$(printf '%-44s %s' "$name" "does not apply (not caught): rewrite it")"$'\n'
      missed=$((missed + 1))
      continue
    fi
    echo "$abs" >"$scratch/applied"
    patch -d "$tree" -p1 -s -f <"$abs" >/dev/null
    echo "simulate: $name: building" >&2
    if ! cmake --build "$scratch/build" -j "$half" --target test_simulation >"$scratch/build.log" 2>&1; then
      table+="$(printf '%-44s %s' "$name" "does not build (not caught): see $scratch/build.log")"$'\n'
      missed=$((missed + 1))
      patch -d "$tree" -p1 -R -s -f <"$abs" >/dev/null
      rm -f "$scratch/applied"
      continue
    fi
    out=$(mktemp -d)
    # The table first (its seeds aim at the faults), then the CI and rare seeds, then fresh
    # ones; each in its own process, stopping at the first catch: a seed expected to pass
    # that broke an invariant.
    {
      "$bin" --gtest_list_tests --gtest_filter='*RegressionSeeds*:*CiSeeds*:*RareSeeds*' |
        awk '/^[^ ]/{suite=$1} /^  /{print suite $1}'
      if [ -n "$runs" ]; then
        for s in $(seq 1 "$runs"); do echo "fresh:$(( ($(od -An -N4 -tu4 /dev/urandom) % 1000000000) + 1000 ))"; done
      fi
    } >"$out/list"
    catch() {
      local t=$1 log
      [ -e "$out/caught" ] && return 0
      log="$out/$(echo "$t" | tr '/:' '__').log"
      if [ "${t#fresh:}" != "$t" ]; then
        KAVLO_SIM_SEED=${t#fresh:} timeout 300 "$bin" --gtest_filter=SimulationTest.OneSeed >"$log" 2>&1 && return 0
      else
        # A seed of the table or a fixed set reaches its course on most timings of the
        # threads, not all: it is run up to KAVLO_SIM_REPEAT times (3) before it counts as
        # passing.
        local i=0 passed=1
        while [ "$i" -lt "${KAVLO_SIM_REPEAT:-3}" ] && [ ! -e "$out/caught" ]; do
          timeout 300 "$bin" --gtest_filter="$t" >"$log" 2>&1 || { passed=0; break; }
          i=$((i + 1))
        done
        [ "$passed" -eq 1 ] && return 0
      fi
      local why
      why=$(grep -m1 -o 'seed [0-9]*: invariant [0-9a-z]* broken: .\{0,120\}' "$log" || true)
      [ -n "$why" ] && echo "$t: $why" >>"$out/caught"
      return 0
    }
    export -f catch
    export out bin
    xargs -P "$jobs" -I{} bash -c 'catch {}' <"$out/list"
    if [ -s "$out/caught" ]; then
      row="$(printf '%-44s caught by %s' "$name" "$(head -1 "$out/caught")")"
    else
      row="$(printf '%-44s NOT CAUGHT' "$name")"
      missed=$((missed + 1))
    fi
    # Each row is said as it comes, so that a run stopped part way keeps what it found.
    echo "simulate: $row" >&2
    table+="$row"$'\n'
    rm -rf "$out"
    patch -d "$tree" -p1 -R -s -f <"$abs" >/dev/null
    rm -f "$scratch/applied"
  done
  echo
  printf '%-44s %s\n' "patch" "result"
  printf '%s' "$table"
  [ "$missed" -eq 0 ] || { echo "simulate: $missed patches not caught"; exit 1; }
  echo "simulate: every patch caught"
  exit 0
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" --target test_simulation >/dev/null
binary="$build/test_simulation"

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
runner_status=0
wait "$runner" || runner_status=$?

elapsed=$(( $(date +%s) - began ))
failures=$(find "$out" -name '*.fail' | sort -V)
ran=$(find "$out" -name '*.ok' -o -name '*.fail' | wc -l)
echo "simulate: $ran of $runs seeds ran in ${elapsed} s"
# A run cut short (its runner killed) proves nothing of the seeds it did not run.
cut=0
if [ "$ran" -lt "$runs" ] || [ "$runner_status" -ne 0 ]; then
  echo "simulate: the run was cut short"
  cut=1
fi
if [ -n "$failures" ]; then
  echo "simulate: $(echo "$failures" | wc -l) failed:"
  for f in $failures; do
    echo "  seed $(basename "$f" .fail): $(cat "$f")"
  done
  echo "their reports (steps and replay line): $kept/<seed>.log"
  echo "replay one with: scripts/simulate.sh --seed N --steps $steps"
  exit 1
fi
[ "$cut" -eq 0 ] || exit 1
echo "simulate: no failure"
