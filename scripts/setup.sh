#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run command need.
# Idempotent: installs only what is missing, refreshing the package lists first.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libpugixml-dev nlohmann-json3-dev libsqlite3-dev
  libssl-dev libfmt-dev libspdlog-dev libicu-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libexif-dev libturbojpeg0-dev libjpeg62-turbo-dev libreadline-dev libpng-dev libstb-dev
  clang-format-14
  ccache
  openssl curl
)

# One query for all of them: the packages installed, looked up without a process each.
declare -A installed=()
while read -r name want ok state; do
  if [ "$ok" = ok ] && [ "$state" = installed ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
