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

run_suite() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

# The normal build is made for the prefix of the package, so that the package comes from it.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
echo "== package"
rm -rf build/packages
(cd build && cpack -G DEB >/dev/null)
tests/check_install.sh --deb build/packages/tilestash_*.deb || [ $? -eq 77 ] # 77: a case it could not set up, said above
tests/check_package.sh build/packages/tilestash_*.deb
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTILESTASH_SANITIZE=address -DTILESTASH_BENCH=OFF
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILESTASH_SANITIZE=thread -DTILESTASH_UI=OFF -DTILESTASH_BENCH=OFF
# A short run of every fuzz target over its seeds.
./fuzz.sh "${TILESTASH_FUZZ_SECONDS:-20}"
echo "All tests passed."
