#!/usr/bin/env bash
# Builds the Debian package from a Release build for the /usr prefix:
# build-release/packages/tilestash_<version>_<arch>.deb, its dependencies read from the
# shared libraries the programs link. Install it with
#   sudo apt-get install ./build-release/packages/tilestash_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --package
# Only what the package holds is built; the tests and benchmarks of the folder are not needed.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DTILESTASH_TESTS=OFF -DTILESTASH_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target tilestash tilestash-mapservice tilestash_icons tilestash_documents
rm -rf build-release/packages
(cd build-release && cpack -G DEB)
