#!/usr/bin/env bash
# Fuzzes the readers of service replies with libFuzzer (clang-14), each target for the
# given number of seconds, starting from fuzz/corpus/<target> with fuzz/kavlo.dict.
# Inputs that fail are written to fuzz/findings/<target>; once the fault is fixed, keep
# them there: the test program replays every corpus and finding.
#
#   scripts/fuzz.sh [seconds per target] [target...]      default: 60, every target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tree search shared replies thumbnail cameraroll account upload accounts brandlinks conflict)

if ! command -v clang++-14 >/dev/null; then
  echo "clang-14 is needed: apt-get install clang-14 libclang-rt-14-dev" >&2
  exit 1
fi

build=${KAVLO_FUZZ_BUILD_DIR:-build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVLO_BUILD_TESTS=OFF -DKAVLO_BUILD_BENCH=OFF \
  -DKAVLO_BUILD_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

export KAVLO_LOG=off
# Every input opens a fresh store: on a memory file system its syncs cost nothing, and
# without ASan's fill of each new allocation the schema set-up costs half as much.
scratch=$(mktemp -d -p "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-max_malloc_fill_size=0}
status=0
for t in "${targets[@]}"; do
  mkdir -p "fuzz/findings/$t"
  work=$(mktemp -d)
  # New inputs go to a scratch folder; the seeds stay as they are.
  "$build/fuzz_$t" "$work" "fuzz/corpus/$t" -dict=fuzz/kavlo.dict -max_total_time="$seconds" \
    -max_len=65536 -artifact_prefix="fuzz/findings/$t/" || status=1
  rm -rf "$work"
done
exit $status
