#!/usr/bin/env bash
# Runs the client against the fake service with the demo account:
#   scripts/run.sh [--jobs N] [--script FILE] [--resources DIR]
# Installs what is missing, builds the program in build-run/ (no sanitizers), starts
# the fake service on free ports of 127.0.0.1, gives kavlo a fresh sandbox with a demo
# camera roll, and stops the service when kavlo ends, however it ends. Once a build is
# up to date and no source changed since, a start goes straight to the prompt.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build-run"
# Written after a build that succeeded: what is newer than it asks for a new build.
stamp="$build/.run-stamp"
log="$build/build.log"

usage() {
  cat <<USAGE
usage: scripts/run.sh [--jobs N] [--script FILE] [--resources DIR]
       scripts/run.sh --help | --version

Installs what is missing, builds kavlo and the fake service in build-run/,
starts the service with two demo accounts (demouser / demopass, demouser2 /
demopass2) on free ports of 127.0.0.1, and runs kavlo on a fresh sandbox with
an empty camera roll. The service stops when kavlo ends. A demo photo to add
with "photo": tools/fakeservice/demo/beach.jpg

  --jobs N         build with N jobs (default: KAVLO_JOBS, else all cores)
  --script FILE    run the commands of FILE, then leave (status 1 at the
                   first that fails)
  --resources DIR  kavlo's resource folder (Info.json, strings)
  --help           this text; "kavlo --help" lists kavlo's commands
  --version        kavlo's version

The first start builds (its progress shows; the build's output is kept in
build-run/build.log); later ones build again only when a source changed.
USAGE
}

jobs="${KAVLO_JOBS:-}"
version=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --version) version=1 ;;
    --jobs | -j | --script | --resources)
      if [ $# -lt 2 ]; then
        echo "run.sh: $1 needs a value" >&2
        usage >&2
        exit 2
      fi
      if [ "$1" = --jobs ] || [ "$1" = -j ]; then jobs="$2"; else args+=("$1" "$2"); fi
      shift
      ;;
    --jobs=*) jobs="${1#--jobs=}" ;;
    -j[0-9]*) jobs="${1#-j}" ;;
    --script=* | --resources=*) args+=("${1%%=*}" "${1#*=}") ;;
    *)
      echo "run.sh: unknown option $1" >&2
      usage >&2
      exit 2
      ;;
  esac
  shift
done
if [ -z "$jobs" ]; then jobs="$(nproc)"; fi
case "$jobs" in
  '' | *[!0-9]* | 0)
    echo "run.sh: the number of jobs is a whole number from 1 (given: $jobs)" >&2
    exit 2
    ;;
esac

# Whether the build is there and no source, build file or package list changed since.
up_to_date() {
  [ -f "$stamp" ] && [ -x "$build/kavlo" ] && [ -x "$build/kavlo-fakeservice" ] || return 1
  local newer
  newer="$(find "$repo/CMakeLists.txt" "$repo/src" "$repo/app" "$repo/tools" "$repo/resources" \
    "$repo/scripts/setup.sh" -newer "$stamp" -print -quit 2>/dev/null)"
  [ -z "$newer" ]
}

# Runs a build step with its output in the log; on a terminal its progress ("[12/310]
# Building ...") stays on one line, elsewhere each step is a line. Fails with the log's
# place.
built() {
  local status=0
  if [ -t 1 ]; then
    local cols
    cols="$(tput cols 2>/dev/null || echo 80)"
    { "$@" 2>&1 || echo "run.sh-status $?"; } | tee -a "$log" | while IFS= read -r line; do
      case "$line" in
        \[*) printf '\r%s\033[K' "${line:0:$((cols - 1))}" ;;
      esac
    done
    printf '\r\033[K'
  else
    { "$@" 2>&1 || echo "run.sh-status $?"; } | tee -a "$log" | grep --line-buffered '^\[' || true
  fi
  if grep -q '^run.sh-status ' "$log"; then status=1; fi
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$log" | grep -v '^run.sh-status ' >&2 || true
    echo "run.sh: the build failed; its whole output is in $log" >&2
    exit 1
  fi
}

if ! up_to_date; then
  # A version asked of a build that is there needs no new build.
  if [ "$version" -eq 0 ] || [ ! -x "$build/kavlo" ]; then
    mkdir -p "$build"
    : >"$log"
    if [ ! -f "$stamp" ] || [ "$repo/scripts/setup.sh" -nt "$stamp" ]; then
      echo "Checking the Debian packages the build needs (scripts/setup.sh)..."
      if ! bash "$repo/scripts/setup.sh" >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "run.sh: installing the packages failed; the output is in $log" >&2
        exit 1
      fi
    fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
      launcher=()
      if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
      fi
      generator=()
      if command -v ninja >/dev/null; then generator=(-G Ninja); fi
      echo "Building kavlo in $build with $jobs jobs (the first build takes minutes; more with --jobs N)..."
      built cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_BUILD_TESTS=OFF \
        "${launcher[@]}"
    else
      echo "Building kavlo in $build with $jobs jobs..."
    fi
    built cmake --build "$build" -j "$jobs" --target kavlo kavlo-fakeservice
    touch "$stamp"
  fi
fi

if [ "$version" -eq 1 ]; then
  exec "$build/kavlo" --version
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kavlo-run.XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$work/home" "$work/CameraRoll"
"$build/kavlo-fakeservice" --config-out "$work/config.json" --work-dir "$work/service" \
  2>"$work/service.log" &
service_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/config.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$work/service.log" >&2
    exit 1
  fi
  sleep 0.05
done

# The demo camera roll: an empty folder; `photo FILE` adds pictures to it.
export KAVLO_CameraRollPath="$work/CameraRoll"

echo "Demo accounts: demouser / demopass and demouser2 / demopass2. Demo photo: $repo/tools/fakeservice/demo/beach.jpg"
set +e
# kavlo takes Ctrl-C itself (it cancels the line or stops a command); the shell waits on.
trap : INT
"$build/kavlo" --home "$work/home" --config "$work/config.json" ${args[@]+"${args[@]}"}
status=$?
trap 'exit 130' INT
set -e
exit $status
