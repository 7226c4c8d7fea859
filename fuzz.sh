#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (seconds, default 60),
# failing on any crash, leak or sanitizer report.
#   ./fuzz.sh [seconds] [target ...]
#   ./fuzz.sh --build               only builds them
# TILESTASH_FUZZ_JOBS=n runs up to n targets at the same time (default 1).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --tests

seconds=${1:-60}
shift || true
jobs=${TILESTASH_FUZZ_JOBS:-1}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTILESTASH_SANITIZE=fuzzer -DTILESTASH_UI=OFF -DTILESTASH_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
[ "$seconds" = --build ] && exit 0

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

# Runs one target in a folder of its own (whatever it writes stays inside); its report goes
# to <log>, and its artifacts to $dir/crashes when it fails.
run_target() {
  local target=$1 log=$2
  local corpus=$dir/corpus/$target
  mkdir -p "$corpus"
  [ -d "$seeds/$target" ] && cp -n "$seeds/$target"/* "$corpus"/ 2>/dev/null || true
  local work
  work=$(mktemp -d -p "$scratch" tilestash-fuzz-XXXXXX)
  local status=0
  # Inputs are a few kilobytes, up to 256 KiB so that image data inflating to hundreds of
  # megabytes can be made: an allocation beyond a few tiles' worth, or a resident size beyond
  # the sanitizers' own, is a claim taken for a size, and so a finding.
  (cd "$work" && exec "$OLDPWD/$dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=262144 \
      -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 "$OLDPWD/$corpus") >"$work.log" 2>&1 || status=$?
  {
    echo "== $target for ${seconds}s"
    grep -E "^#[0-9]+[[:space:]]+DONE|^stat::" "$work.log" || tail -n 8 "$work.log"
    if [ "$status" -ne 0 ]; then
      grep -E 'ERROR|SUMMARY|leak' "$work.log" | head -n 20 || true
      mkdir -p "$dir/crashes" && cp "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-* "$dir/crashes/" 2>/dev/null || true
      echo "$target failed (artifacts in $dir/crashes)"
    fi
  } >"$log"
  rm -rf "$work" "$work.log"
  return "$status"
}

logs=$(mktemp -d)
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_target "$target" "$logs/$target" || failed=1
    cat "$logs/$target"
    continue
  fi
  run_target "$target" "$logs/$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$jobs" -gt 1 ] && cat "$logs"/*
rm -rf "$logs"
[ "$failed" -eq 0 ] || exit 1
echo "Fuzzing found nothing."
