#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing, and for the tests the
# npm package they check archives with. Quiet and quick when everything is already there.
#   scripts/install-deps.sh            what building and running the programs needs (./run.sh)
#   scripts/install-deps.sh --package  that, and what making the Debian package needs
#   scripts/install-deps.sh --tests    all of it, and what the tests, benchmarks, fuzzing
#                                      and checks need (./test.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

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
# needs go here. GDAL reads the exports; Node.js runs the PMTiles reader of the format's
# authors (Debian's, unless a node and an npm are there already).
test_packages=(
  libgtest-dev libbenchmark-dev
  xvfb xdotool wmctrl openbox x11-utils clang libclang-rt-14-dev
  desktop-file-utils appstream mount lintian
  curl gdal-bin nginx-light wrk
)
command -v node >/dev/null || test_packages+=(nodejs)
command -v npm >/dev/null || test_packages+=(npm)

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

if [ ${#missing[@]} -ne 0 ]; then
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
fi

# The npm registry's pmtiles reader, for the tests only, into a folder beside the build trees
# that they name (build-deps/npm): never into the program or its package.
[ "${1:-}" = --tests ] || exit 0
pmtiles_version=4.5.0
npm_prefix=$root/build-deps/npm
if ! grep -qs "\"version\": \"$pmtiles_version\"" "$npm_prefix/node_modules/pmtiles/package.json"; then
  echo "Installing the npm package pmtiles@$pmtiles_version into $npm_prefix"
  mkdir -p "$npm_prefix"
  npm install --prefix "$npm_prefix" --no-audit --no-fund --loglevel=error "pmtiles@$pmtiles_version" >/dev/null
fi
