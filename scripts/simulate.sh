#!/usr/bin/env bash
# The seeded simulation of uploads (tests/simulation), outside CI:
#   scripts/simulate.sh --seed N [--steps M]      replays one seed and prints its steps
#   scripts/simulate.sh --runs N [--steps M] [--jobs J] [--start S]
#                                                 runs N fresh seeds (from a random start,
#                                                 or S), one process a seed, J at once
#   scripts/simulate.sh --matrix [--jobs J]       runs every case of the matrix (the gtest
#                                                 cases named *Matrix*, KAVLO_SIM_MATRIX=all),
#                                                 eight a process (a failure's alone again), J at once; says so
#                                                 when test_simulation has none
#   scripts/simulate.sh --mutants [--runs N] [--jobs J] [--start S]
#                                                 puts back each fault of
#                                                 tests/simulation/mutants/ in turn (a copy
#                                                 of the tree built once, each patch rebuilt
#                                                 through ccache while the one before runs)
#                                                 and runs the general sets until one
#                                                 catches it: the CI and rare seeds and N
#                                                 fresh seeds (0 by default) in turn with
#                                                 the matrix's cases (eight a process); only a patch none of
#                                                 them catches runs the regression table (seeds
#                                                 made for their faults). Prints a table and
#                                                 the run's time; ends non-zero unless a
#                                                 general set caught every patch
# Builds test_simulation first in the sanitizer build of scripts/test.sh (build-test, or
# KAVLO_TEST_BUILD_DIR, relative to the checkout or absolute). A run of seeds or of the
# matrix lists every failure with the invariant it broke, keeps each failure's report (its
# steps) in <build>/simulate-failures/, and ends non-zero when there was one.
# KAVLO_SIM_WEIGHTS, KAVLO_SIM_STATUSES, KAVLO_SIM_REQUESTS, KAVLO_SIM_HOLDS,
# KAVLO_SIM_ANSWERS, KAVLO_SIM_LIGHT, KAVLO_SIM_GENERATOR and KAVLO_SIM_ORDER tune a
# hunt (tests/simulation/Simulation.h); KAVLO_SIM_MUTANTS picks patches by patterns
# ("6[0-9]-* 28-*"), KAVLO_SIM_REPEAT how often a table seed runs before it counts as missing (2).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

seed="" runs="" steps=60 jobs=$(nproc) start="" mutants="" matrix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --mutants) mutants=1; shift ;;
    --matrix) matrix=1; shift ;;
    --seed) seed=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --steps) steps=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --start) start=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "simulate.sh: unknown argument $1" >&2; usage ;;
  esac
done
[ -n "$seed" ] || [ -n "$runs" ] || [ -n "$mutants" ] || [ -n "$matrix" ] || usage

build=${KAVLO_TEST_BUILD_DIR:-build-test}
# A relative build folder is the checkout's.
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export KAVLO_LOG=${KAVLO_LOG:-off}
half=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))

# The first line of a failed run's log that says why: the invariant broken, else the
# process's own failure.
why_failed() {
  local why
  why=$(grep -m1 -o 'seed [0-9]*: invariant [0-9a-z]* broken: .\{0,160\}' "$1" ||
    grep -m1 -o 'invariant [0-9a-z]* broken: .\{0,160\}' "$1" || true)
  [ -n "$why" ] || why="the process failed: $(grep -m1 -E 'ERROR|Failure|runtime error|not backed|Aborted' "$1" | cut -c1-160 || true)"
  [ "$why" != "the process failed: " ] || why="the process failed (see its log)"
  echo "$why"
}
export -f why_failed

# The matrix's cases in a test_simulation ("Suite.Case" a line; none before the matrix
# suite exists).
matrix_cases() {
  KAVLO_SIM_MATRIX=all "$1" --gtest_list_tests --gtest_filter='*Matrix*' 2>/dev/null |
    awk '/^[^ ]/{suite=$1} /^  /{print suite $1}'
}

if [ -n "$mutants" ]; then
  began=$(date +%s)
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  # A copy of the tree beside the build, its own build folder inside it: the copy's
  # sources are then named as the checkout's are from its build folder (../src/...), and
  # with CCACHE_BASEDIR at the copy ccache serves the first build from what the checkout's
  # builds compiled, and every patch's build from what the copy compiled before: only the
  # files a patch touches compile again (once; reverting it hits the cache).
  scratch="$build/mutants"
  tree="$scratch/tree"
  mbuild="$tree/build-mutants"
  mkdir -p "$tree"
  # A run stopped with a patch applied left its changes in the copy: they are reverted
  # first (the copy below then brings what changed in the checkout since).
  if [ -f "$scratch/applied" ]; then
    patch -d "$tree" -p1 -R -s -f -r - --no-backup-if-mismatch <"$(cat "$scratch/applied")" >/dev/null 2>&1 || true
    rm -f "$scratch/applied"
  fi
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
  launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$tree" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  else
    echo "simulate: ccache is missing (scripts/setup.sh installs it): every patch builds without it" >&2
  fi
  if [ ! -f "$mbuild/CMakeCache.txt" ] ||
    { [ ${#launcher[@]} -gt 0 ] && ! grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*ccache' "$mbuild/CMakeCache.txt"; }; then
    cmake -S "$tree" -B "$mbuild" -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=OFF \
      "${launcher[@]}" >/dev/null
  fi
  tree_bin="$mbuild/test_simulation"
  echo "simulate: building the copy of the tree ($mbuild)" >&2
  cmake --build "$mbuild" -j "$half" --target test_simulation >"$scratch/build.log" 2>&1 ||
    { echo "simulate: the copy of the tree does not build: see $scratch/build.log" >&2; exit 1; }
  # The runs take binaries of their own, so that the copy builds the patches meanwhile.
  bins="$scratch/bins"
  rm -rf "$bins" && mkdir -p "$bins"
  bin="$bins/none.bin"
  cp "$tree_bin" "$bin"
  rare=$(sed -n 's/.*kRareKinds = "\(.*\)";.*/\1/p' "$tree/tests/simulation/SimulationTest.cpp" | head -1)
  if [ -n "$runs" ] && [ -z "$start" ]; then
    start=$(( ($(od -An -N4 -tu4 /dev/urandom) % 1000000000) + 1000 ))
  fi
  # The general sets, one item a line, in the order they are tried: the rare seeds, the CI
  # seeds, the fresh ones (the same for every patch, so that a row can be replayed); the
  # matrix after them, for a patch none of these caught.
  general="$scratch/general"
  {
    "$bin" --gtest_list_tests --gtest_filter='*RareSeeds*' | awk '/^[^ ]/{suite=$1} /^  /{print "rare:" suite $1}'
    "$bin" --gtest_list_tests --gtest_filter='*CiSeeds*' | awk '/^[^ ]/{suite=$1} /^  /{print "ci:" suite $1}'
    if [ -n "$runs" ]; then seq "$start" $(( start + runs - 1 )) | sed 's/^/fresh:/'; fi
  } >"$general"
  table_list="$scratch/table"
  "$bin" --gtest_list_tests --gtest_filter='*RegressionSeeds*' | awk '/^[^ ]/{suite=$1} /^  /{print "table:" suite $1}' \
    >"$table_list"
  # A patch's items: the seeds of the general sets and the matrix's cases taken in turn (the
  # patches change the client, not the cases, so the list is made once). A case of the
  # matrix runs in half a seed's time, and a fault that only some courses reach is met
  # within the first few. The cases go in a spread order (every 1009th, round the list:
  # 1009 is a prime that divides no count the matrix has), so that the first tried cover
  # every kind, stage, reply and answer; the matrix's rest runs when the seeds are spent.
  # Eight cases make one item, run in one process: a case takes a fraction of the time the
  # process takes to start.
  matrix_list="$scratch/matrix"
  matrix_cases "$bin" | awk '{c[NR-1]=$0} END{for(i=0;i<NR;i++) print "matrix:" c[(i*1009)%NR]}' \
    >"$scratch/matrix-cases"
  sed 's/^matrix://' "$scratch/matrix-cases" | paste -d: - - - - - - - - | sed 's/:*$//; s/^/matrix:/' \
    >"$matrix_list"
  sets="$scratch/sets"
  awk 'NR==FNR{s[n++]=$0; next} {m[k++]=$0} END{for(i=0;i<n||i<k;i++){if(i<n)print s[i]; if(i<k)print m[i]}}' \
    "$general" "$matrix_list" >"$sets"
  echo "simulate: general sets: $(grep -c '^ci:' "$general") CI seeds, $(grep -c '^rare:' "$general") rare," \
    "${runs:-0} fresh${runs:+ from $start}; the matrix: $(wc -l <"$scratch/matrix-cases") cases;" \
    "made for their faults: $(wc -l <"$table_list") table seeds" >&2

  # One item in its own process; the first to fail writes "<item> <why>" to $out/caught and
  # the others stop (a run under way is ended by its id). A CI or rare seed its suite skips
  # (run by the table, with the fault it finds) runs as one seed with its suite's weights.
  # An item of the matrix is one case or several (apart by ":"); the case that failed is
  # the one said and remembered.
  catch() {
    local item=$1 kind=${1%%:*} name=${1#*:} log
    [ -e "$out/caught" ] && return 0
    log="$out/$(printf '%s' "$item" | md5sum | cut -c1-16).log"
    local -a cmd vars=()
    case "$kind" in
      fresh) vars=(KAVLO_SIM_SEED="$name"); cmd=("$bin" --gtest_filter=SimulationTest.OneSeed) ;;
      matrix) vars=(KAVLO_SIM_MATRIX=all); cmd=("$bin" --gtest_filter="$name" --gtest_fail_fast) ;;
      *) cmd=("$bin" --gtest_filter="$name") ;;
    esac
    local attempt=0 rc
    while :; do
      env "${vars[@]}" timeout 600 "${cmd[@]}" >"$log" 2>&1 &
      local pid=$!
      while kill -0 "$pid" 2>/dev/null; do
        if [ -e "$out/caught" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; return 0; fi
        sleep 0.5
      done
      rc=0
      wait "$pid" || rc=$?
      if [ "$rc" -eq 0 ] && [ "$kind" != fresh ] && [ "$kind" != matrix ] && grep -q '^\[  SKIPPED \]' "$log"; then
        local s=${name##*Seed}
        vars=(KAVLO_SIM_SEED="$s")
        [ "$kind" = rare ] && vars+=(KAVLO_SIM_WEIGHTS="$rare")
        cmd=("$bin" --gtest_filter=SimulationTest.OneSeed)
        continue
      fi
      attempt=$((attempt + 1))
      # A seed of the table reaches its course on most timings of the threads, not all: it
      # runs up to KAVLO_SIM_REPEAT times (twice by default) before it counts as passing.
      if [ "$rc" -eq 0 ] && [ "$kind" = table ] && [ "$attempt" -lt "${KAVLO_SIM_REPEAT:-2}" ]; then continue; fi
      break
    done
    [ "$rc" -eq 0 ] && return 0
    # A run ended by its time limit says nothing of the patch (a loaded machine).
    if [ "$rc" -eq 124 ]; then echo "$item" >>"$out/timed-out"; return 0; fi
    local said
    if [ "$kind" = matrix ]; then
      # The case that failed: its verdict's line, or the last one begun (a process ended
      # inside it says no verdict).
      name=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | head -1)
      [ -n "$name" ] || name=$(sed -n 's/^\[ RUN      \] \([^ ]*\).*/\1/p' "$log" | tail -1)
      [ -n "$name" ] || name=${item#*:}
      item="matrix:$name"
    fi
    # A catch means something only where the tree as it is passes: the item runs again on it,
    # three times (a matrix case is not among the sets run on the tree first, and an item
    # may fail on some timings only). Failing there once, it is no catch; a matrix process's
    # cases after it run on.
    local -a again=("${cmd[@]}")
    again[0]=$none
    [ "$kind" = matrix ] && again=("$none" --gtest_filter="$name")
    local treeFails="" n
    if [ "$bin" != "$none" ]; then
      for n in 1 2 3; do
        env "${vars[@]}" timeout 600 "${again[@]}" >"$log.tree" 2>&1 || { treeFails=1; break; }
      done
    fi
    if [ -n "$treeFails" ]; then
      echo "$item" >>"$out/tree-fails"
      if [ "$kind" = matrix ]; then
        local c rest="" after=""
        while read -r c; do
          [ -n "$after" ] && rest+="${rest:+:}$c"
          [ "$c" = "$name" ] && after=1
        done < <(tr ':' '\n' <<<"${1#*:}")
        [ -z "$rest" ] || catch "matrix:$rest"
      fi
      return 0
    fi
    case "$kind" in
      ci) said="CI seed ${name##*Seed}" ;;
      rare) said="rare seed ${name##*Seed}" ;;
      fresh) said="fresh seed $name" ;;
      matrix) said="matrix case $name" ;;
      table) said="table seed ${name##*Seed}" ;;
    esac
    # Items that fail at once all stop the run; the first to get here is the one said, with
    # its log.
    mkdir "$out/first" 2>/dev/null || return 0
    echo "$item" >"$out/caught-item"
    cp "$log" "$out/caught.log" 2>/dev/null || true
    echo "$said: $(why_failed "$log")" >"$out/caught"
    return 0
  }
  export -f catch
  none="$bins/none.bin"
  export bin rare none

  # KAVLO_SIM_MUTANTS: one pattern or several, apart by spaces, in the order to run them.
  read -ra patterns <<<"${KAVLO_SIM_MUTANTS:-*}"
  patches=$(for p in "${patterns[@]}"; do compgen -G "tests/simulation/mutants/$p.patch" | sort || true; done)
  # Each patch's test_simulation is built while the patch before it runs its seeds: the copy
  # builds them in turn (the patch applied, built, its binary put aside, the patch reverted),
  # at most two binaries ahead of the runs. A build keeps a core or two busy for half a
  # minute; the runs take the others meanwhile.
  build_patches() {
    local patch name abs tb
    for patch in $patches; do
      name=$(basename "$patch" .patch)
      abs="$(pwd)/$patch"
      while [ "$(find "$bins" -name '*.bin' ! -name none.bin | wc -l)" -ge 2 ]; do sleep 1; done
      if ! patch -d "$tree" -p1 -s -f --dry-run <"$abs" >/dev/null 2>&1; then
        echo "does not apply (not caught): rewrite it" >"$bins/$name.failed"
      else
        echo "$abs" >"$scratch/applied"
        patch -d "$tree" -p1 -s -f --no-backup-if-mismatch <"$abs" >/dev/null
        tb=$(date +%s)
        if cmake --build "$mbuild" -j "$half" --target test_simulation >"$bins/$name.build.log" 2>&1; then
          cp "$tree_bin" "$bins/$name.part" && mv "$bins/$name.part" "$bins/$name.bin"
          echo $(( $(date +%s) - tb )) >"$bins/$name.built"
        else
          echo "does not build (not caught): see $bins/$name.build.log" >"$bins/$name.failed"
        fi
        patch -d "$tree" -p1 -R -s -f --no-backup-if-mismatch <"$abs" >/dev/null
        rm -f "$scratch/applied"
      fi
      touch "$bins/$name.ready"
    done
  }
  build_patches &
  builder=$!
  # A run that stops leaves no build going behind it (the next run reverts the patch).
  trap 'pkill -P "$builder" 2>/dev/null || true; kill "$builder" 2>/dev/null || true' EXIT
  kept="$build/simulate-failures"
  mkdir -p "$kept"
  # A catch means something only where the tree as it is passes: the seeds of the general
  # sets run on it first, and a failure there ends the run (it would catch every patch).
  echo "simulate: the CI, rare and fresh seeds on the tree as it is" >&2
  out=$(mktemp -d)
  export out
  xargs -P "$jobs" -I{} bash -c 'catch "$1"' _ {} <"$general"
  if [ -s "$out/caught" ]; then
    cp "$out/caught.log" "$kept/mutant-none.log" 2>/dev/null || true
    echo "simulate: the tree fails with no patch applied, $(head -1 "$out/caught"): mend that first" \
      "(its log: $kept/mutant-none.log)" >&2
    rm -rf "$out"
    exit 1
  fi
  rm -rf "$out"

  table=""
  missed=0
  for patch in $patches; do
    name=$(basename "$patch" .patch)
    while [ ! -e "$bins/$name.ready" ] && kill -0 "$builder" 2>/dev/null; do sleep 1; done
    if [ ! -e "$bins/$name.ready" ] || [ -e "$bins/$name.failed" ]; then
      row="$(printf '%-58s %s' "$name" "$(cat "$bins/$name.failed" 2>/dev/null || echo "not built (not caught)")")"
      echo "simulate: $row" >&2
      table+="$row"$'\n'
      missed=$((missed + 1))
      continue
    fi
    built=$(cat "$bins/$name.built")
    bin="$bins/$name.bin"
    export bin
    t0=$(date +%s)
    out=$(mktemp -d)
    export out
    by=""
    # The item that caught this patch in an earlier run goes first: a patch is most often
    # caught again by it.
    remembered="$kept/mutant-$name.caught-by"
    first=$(cat "$remembered" 2>/dev/null || true)
    if [ -n "$first" ] && { grep -qxF "$first" "$sets" || grep -qxF "$first" "$scratch/matrix-cases"; }; then
      { echo "$first"; grep -vxF "$first" "$sets"; } >"$out/general"
    else
      cp "$sets" "$out/general"
    fi
    xargs -P "$jobs" -I{} bash -c 'catch "$1"' _ {} <"$out/general"
    if [ -s "$out/caught" ]; then
      by="caught by $(head -1 "$out/caught")"
    else
      # Not caught by a general set: whether a seed made for a fault does.
      xargs -P "$jobs" -I{} bash -c 'catch "$1"' _ {} <"$table_list"
      missed=$((missed + 1))
      if [ -s "$out/caught" ]; then
        by="NOT CAUGHT by a general set; only by a seed made for it: $(head -1 "$out/caught")"
      else
        by="NOT CAUGHT"
      fi
    fi
    [ -s "$out/timed-out" ] && by+=" ($(wc -l <"$out/timed-out") runs timed out)"
    [ -s "$out/tree-fails" ] && by+=" ($(wc -l <"$out/tree-fails") items failed on the tree as it is too: no catch)"
    [ -s "$out/caught.log" ] && cp "$out/caught.log" "$kept/mutant-$name.log"
    case "$by" in "caught by "*) cp "$out/caught-item" "$remembered" ;; esac
    row="$(printf '%-58s %s' "$name" "$by [built in ${built} s beside the runs; its runs $(( $(date +%s) - t0 )) s]")"
    # Each row is said as it comes, so that a run stopped part way keeps what it found.
    echo "simulate: $row" >&2
    table+="$row"$'\n'
    rm -rf "$out"
    rm -f "$bin"
  done
  wait "$builder" || true
  trap - EXIT
  rm -f "$none"
  # The copy builds as the checkout again, from the cache.
  cmake --build "$mbuild" -j "$half" --target test_simulation >"$scratch/build.log" 2>&1 || true
  elapsed=$(( $(date +%s) - began ))
  echo
  printf '%-58s %s\n' "patch" "result"
  printf '%s' "$table"
  fresh="none"
  [ -z "$runs" ] || fresh="$start-$(( start + runs - 1 ))"
  echo "simulate: fresh seeds $fresh; $jobs at once on $(nproc) cores;" \
    "load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo "simulate: the run took $(( elapsed / 60 )) min $(( elapsed % 60 )) s; the logs of the catches: $kept/mutant-<patch>.log"
  [ "$missed" -eq 0 ] || { echo "simulate: $missed patches not caught by a general set"; exit 1; }
  echo "simulate: every patch caught by a general set"
  exit 0
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "$half" --target test_simulation >/dev/null
binary="$build/test_simulation"

if [ -n "$seed" ]; then
  KAVLO_SIM_SEED=$seed KAVLO_SIM_STEPS=$steps KAVLO_SIM_VERBOSE=1 \
    "$binary" --gtest_filter=SimulationTest.OneSeed --gtest_brief=1
  exit $?
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
kept="$build/simulate-failures"
mkdir -p "$kept"

if [ -n "$matrix" ]; then
  matrix_cases "$binary" >"$out/list"
  total=$(wc -l <"$out/list")
  if [ "$total" -eq 0 ]; then
    echo "simulate: test_simulation has no matrix case (no gtest case named *Matrix*): nothing to run"
    exit 0
  fi
  what="matrix cases"
  echo "simulate: $total matrix cases, eight a process, $jobs processes at once"
  # Eight cases an item: a case takes a fraction of the time its process takes to start.
  paste -d: - - - - - - - - <"$out/list" | sed 's/:*$//' >"$out/items"
else
  if [ -z "$start" ]; then
    start=$(( ($(od -An -N4 -tu4 /dev/urandom) % 1000000000) + 1000 ))
  fi
  seq "$start" $(( start + runs - 1 )) >"$out/list"
  total=$runs
  what="seeds"
  echo "simulate: $runs seeds from $start, $steps steps each, $jobs at once"
fi
began=$(date +%s)

# One seed, or one matrix case, in its own process; a failure's log is kept under a file
# name made of it.
one() {
  local item=$1 file
  # Cases of the matrix that pass together pass; a process that fails runs each of its
  # cases alone, so that each failure is said and kept as its own.
  if [ -n "$matrix" ] && [ "$item" != "${item%%:*}" ]; then
    local c
    if KAVLO_SIM_MATRIX=all "$binary" --gtest_filter="$item" >/dev/null 2>&1; then
      tr ':' '\n' <<<"$item" | while read -r c; do echo pass >"$out/$(echo "$c" | tr '/' '_').ok"; done
    else
      local said
      said=$(tr ':' '\n' <<<"$item" | while read -r c; do one "$c"; done)
      [ -z "$said" ] || { echo "$said"; return 0; }
      # Each passed alone: what failed is the cases together (one left something behind).
      said="the cases ${item//:/, } failed in one process and each passed alone"
      echo "$said" >"$out/together-$(md5sum <<<"$item" | cut -c1-16).fail"
      echo "FAIL $said"
    fi
    return 0
  fi
  file=$(echo "$item" | tr '/' '_')
  if [ -n "$matrix" ]; then
    KAVLO_SIM_MATRIX=all "$binary" --gtest_filter="$item" >"$out/$file.log" 2>&1
  else
    KAVLO_SIM_SEED=$item KAVLO_SIM_STEPS=$steps "$binary" --gtest_filter=SimulationTest.OneSeed >"$out/$file.log" 2>&1
  fi && { rm -f "$out/$file.log"; echo pass >"$out/$file.ok"; return 0; }
  local why
  why=$(why_failed "$out/$file.log")
  # Said as the simulation says it ("seed N: invariant K broken: ..."), after the matrix
  # case's name.
  if [ -n "$matrix" ]; then
    why="$item: $why"
  else
    case "$why" in "seed "*) ;; *) why="seed $item: $why" ;; esac
  fi
  echo "$why" >"$out/$file.fail"
  cp "$out/$file.log" "$kept/$file.log"
  echo "FAIL $why"
}
export -f one
export out steps binary kept matrix

[ -e "$out/items" ] || cp "$out/list" "$out/items"
xargs -P "$jobs" -I{} bash -c 'one "$1"' _ {} <"$out/items" &
runner=$!
while kill -0 "$runner" 2>/dev/null; do
  sleep 5
  done_count=$(find "$out" -name '*.ok' -o -name '*.fail' | wc -l)
  echo "simulate: $done_count / $total done"
done
runner_status=0
wait "$runner" || runner_status=$?

elapsed=$(( $(date +%s) - began ))
failures=$(find "$out" -name '*.fail' | sort -V)
ran=$(find "$out" -name '*.ok' -o -name '*.fail' | wc -l)
echo "simulate: $ran of $total $what ran in ${elapsed} s"
# A run cut short (its runner killed) proves nothing of what it did not run.
cut=0
if [ "$ran" -lt "$total" ] || [ "$runner_status" -ne 0 ]; then
  echo "simulate: the run was cut short"
  cut=1
fi
if [ -n "$failures" ]; then
  echo "simulate: $(echo "$failures" | wc -l) failed:"
  for f in $failures; do
    echo "  $(cat "$f")"
  done
  if [ -n "$matrix" ]; then
    echo "their reports (steps and replay line): $kept/<case, / as _>.log"
  else
    echo "their reports (steps and replay line): $kept/<seed>.log"
    echo "replay one with: scripts/simulate.sh --seed N --steps $steps"
  fi
  exit 1
fi
[ "$cut" -eq 0 ] || exit 1
echo "simulate: no failure"
