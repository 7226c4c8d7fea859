#!/usr/bin/env bash
# Builds the program in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILESTASH_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target tilestash
exec ./build-release/tilestash "$@"
