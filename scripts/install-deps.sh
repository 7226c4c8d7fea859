#!/usr/bin/env bash
# Installs the Debian packages the project builds and runs with, when any is missing.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libfreeimage-dev zlib1g-dev qt6-base-dev libcurl4-openssl-dev libsqlite3-dev
  libgtest-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xdotool clang libclang-rt-14-dev
  marble-qt-data fonts-dejavu-core
  desktop-file-utils appstream dpkg-dev file mount
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
