#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: an optimised
# Release build (-O3) with GCC, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, and a Release build with clang 14 of the kit as a shared library.
# Both Release builds are installed into a temporary prefix and used from
# there (scripts/install_test.sh). Then the foundation tests run under
# ThreadSanitizer, and every fuzz target replays its inputs and fuzzes for a
# share of a minute. Every build treats warnings as errors.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
jobs=$(nproc)
# Sanitizer builds of the larger test files take about 2 GiB each: keep the
# parallel compilations within the memory there is.
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)
san_jobs=$(( mem_gib / 2 ))
[ "$san_jobs" -lt 1 ] && san_jobs=1
[ "$san_jobs" -gt "$jobs" ] && san_jobs=$jobs

run_build() {
  local dir=$1 build_jobs=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$build_jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

werror=-DLUMETRA_WERROR=ON
run_build build/release "$jobs" -DCMAKE_BUILD_TYPE=Release "$werror"
bash scripts/install_test.sh build/release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/sanitize "$san_jobs" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_SANITIZE=ON -DLUMETRA_BUILD_BENCH=OFF \
  "$werror"
run_build build/clang "$jobs" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DBUILD_SHARED_LIBS=ON "$werror"
bash scripts/install_test.sh build/clang
TSAN_CMAKE_ARGS="$werror ${TSAN_CMAKE_ARGS:-}" bash scripts/tsan.sh "$san_jobs"
FUZZ_CMAKE_ARGS="$werror ${FUZZ_CMAKE_ARGS:-}" FUZZ_JOBS=$san_jobs bash scripts/fuzz.sh 60
echo "All tests passed."
