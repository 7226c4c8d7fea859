#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then the Debian package made from it
# and checked without installing it, then the whole suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the window-free library's suite under ThreadSanitizer, then
# a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --tests

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The outside readers the install script brings (GDAL, the npm PMTiles reader) must run here.
export TILESTASH_REQUIRE_CHECKERS=1

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# The next tree is built while the tests of the one before run, at the lowest priority: the tests
# spend much of their time waiting on servers, children and retry delays, and the build takes the
# cores they leave idle. Its output is shown once it is done; an early exit ends it.
next_pid=
start_next() {
  next_build=$1; shift
  next_log=$(mktemp)
  setsid nice -n 19 "$@" >"$next_log" 2>&1 &
  next_pid=$!
}
wait_next() {
  local status=0
  wait "$next_pid" || status=$?
  next_pid=
  echo "== $next_build (built beside the tests before)"
  cat "$next_log" && rm -f "$next_log"
  return "$status"
}
trap '[ -z "$next_pid" ] || kill -- "-$next_pid" 2>/dev/null || true' EXIT

run_tests() {
  echo "== tests of $1"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 900
}

# The normal build is made for the prefix of the package, so that the package comes from it.
echo "== build"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j "$jobs"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTILESTASH_SANITIZE=address -DTILESTASH_BENCH=OFF
start_next build-asan cmake --build build-asan -j "$jobs"
run_tests build
echo "== package"
rm -rf build/packages
(cd build && cpack -G DEB >/dev/null)
tests/check_install.sh --deb build/packages/tilestash_*.deb || [ $? -eq 77 ] # 77: a case it could not set up, said above
tests/check_package.sh build/packages/tilestash_*.deb
wait_next
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILESTASH_SANITIZE=thread -DTILESTASH_UI=OFF -DTILESTASH_BENCH=OFF
start_next build-tsan cmake --build build-tsan -j "$jobs"
run_tests build-asan
wait_next
start_next build-fuzz ./fuzz.sh --build
run_tests build-tsan
wait_next
# A short run of every fuzz target over its seeds, as many side by side as there are cores, up
# to four (each may take 2 GB).
TILESTASH_FUZZ_JOBS=${TILESTASH_FUZZ_JOBS:-$((jobs < 4 ? jobs : 4))} ./fuzz.sh "${TILESTASH_FUZZ_SECONDS:-20}"
echo "All tests passed."
