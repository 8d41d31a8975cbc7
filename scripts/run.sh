#!/usr/bin/env bash
# Runs the client against the fake service with the demo account:
#   scripts/run.sh [kavlo arguments, e.g. --script FILE]
# Installs what is missing, builds the program in build-run/ (no sanitizers), starts
# the fake service on free ports of 127.0.0.1, gives kavlo a fresh sandbox with a demo
# camera roll, and stops the service when kavlo ends, however it ends.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<USAGE
usage: scripts/run.sh [--script FILE] [other kavlo options]
       scripts/run.sh --help

Installs what is missing, builds kavlo and the fake service in build-run/, starts the
service with two demo accounts (demouser / demopass, demouser2 / demopass2) on free ports of
127.0.0.1, and runs kavlo on a fresh sandbox with an empty camera roll. The service
stops when kavlo ends. A demo photo to add with "photo": tools/fakeservice/demo/beach.jpg.

  --script FILE   run the commands of FILE, then leave (status 1 at the first that fails)
  --help          this text; "kavlo --help" lists kavlo's commands

Other arguments go to kavlo as they are.
USAGE
}
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      usage
      exit 0
      ;;
  esac
done

bash "$repo/scripts/setup.sh" >/dev/null

build="$repo/build-run"
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  echo "Building kavlo in $build (the first time takes a few minutes)..."
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target kavlo kavlo-fakeservice >/dev/null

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
for _ in $(seq 1 100); do
  [ -s "$work/config.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$work/service.log" >&2
    exit 1
  fi
  sleep 0.1
done

# The demo camera roll: an empty folder; `photo FILE` adds pictures to it.
export KAVLO_CameraRollPath="$work/CameraRoll"

echo "Demo accounts: demouser / demopass and demouser2 / demopass2. Demo photo: $repo/tools/fakeservice/demo/beach.jpg"
set +e
# kavlo takes Ctrl-C itself (it cancels the line or stops a command); the shell waits on.
trap : INT
"$build/kavlo" --home "$work/home" --config "$work/config.json" "$@"
status=$?
trap 'exit 130' INT
set -e
exit $status
