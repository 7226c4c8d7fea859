#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (seconds, default 60),
# failing on any crash, leak or sanitizer report.
#   ./fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

seconds=${1:-60}
shift || true
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTILESTASH_SANITIZE=fuzzer -DTILESTASH_UI=OFF -DTILESTASH_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$dir"/tests/fuzz/fuzz_*; do targets+=("$(basename "$program")"); done
fi

seeds=$dir/seeds
rm -rf "$seeds" && "$dir"/tests/fuzz/make_fuzz_seeds "$seeds"
# Working folders in memory where the machine has it: every input writes files, and a disk
# would make the file system, not the code, the limit.
scratch=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  corpus=$dir/corpus/$target
  mkdir -p "$corpus"
  [ -d "$seeds/$target" ] && cp -n "$seeds/$target"/* "$corpus"/ 2>/dev/null || true
  echo "== $target for ${seconds}s"
  work=$(mktemp -d -p "$scratch" tilestash-fuzz-XXXXXX)
  # Each target runs in a folder of its own: whatever it writes stays inside.
  status=0
  (cd "$work" && exec "$OLDPWD/$dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$OLDPWD/$corpus") >"$work.log" 2>&1 || status=$?
  grep -E "^#[0-9]+[[:space:]]+DONE|^stat::" "$work.log" || tail -n 8 "$work.log"
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|leak' "$work.log" | head -n 20
    mkdir -p "$dir/crashes" && cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$dir/crashes/" 2>/dev/null || true
    echo "$target failed (artifacts in $dir/crashes)"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
echo "Fuzzing found nothing."
