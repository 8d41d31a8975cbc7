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
  openssl curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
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
