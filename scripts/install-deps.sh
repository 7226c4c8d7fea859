#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing. Quiet and quick when
# everything is already there.
#   scripts/install-deps.sh            what building and running the programs needs (./run.sh)
#   scripts/install-deps.sh --package  that, and what making the Debian package needs
#   scripts/install-deps.sh --tests    all of it, and what the tests, benchmarks, fuzzing
#                                      and checks need (./test.sh)
set -euo pipefail

# Building and running the viewer and the local map service (its world picture included).
program_packages=(
  g++ cmake ninja-build pkg-config
  libfreeimage-dev zlib1g-dev qt6-base-dev libcurl4-openssl-dev libsqlite3-dev libcpp-httplib-dev
  libmicrohttpd-dev
  libexpat1-dev nlohmann-json3-dev
  marble-qt-data fonts-dejavu-core
)
# Making the Debian package: its dependencies are read from the programs' shared libraries.
package_packages=(
  dpkg-dev file
)
# Tests, benchmarks, fuzzing, screenshots and the checks of what was built; tools that a test
# needs go here.
test_packages=(
  libgtest-dev libbenchmark-dev
  xvfb xdotool clang libclang-rt-14-dev
  desktop-file-utils appstream mount lintian
  curl gdal-bin nginx-light wrk
)

packages=("${program_packages[@]}")
case "${1:-}" in
  "") ;;
  --package) packages+=("${package_packages[@]}") ;;
  --tests) packages+=("${package_packages[@]}" "${test_packages[@]}") ;;
  *) echo "Usage: $0 [--package | --tests]" >&2; exit 2 ;;
esac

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
