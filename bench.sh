#!/usr/bin/env bash
# Builds Release and runs every benchmark program; each prints its figures and ratios.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --tests
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILESTASH_TESTS=ON -DTILESTASH_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
status=0
for program in build-release/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  # Plain text, also where the library colours its table.
  "$program" "$@" 2>&1 | sed "s/\x1b\[[0-9;]*m//g" || status=1
done
exit $status
