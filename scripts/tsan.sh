#!/usr/bin/env bash
# Builds the foundation tests (the worker pool, its events and threads, and
# everything else of the foundation) with ThreadSanitizer in build/tsan and
# runs them through ctest. Any data race or lock-order report fails the run.
#   scripts/tsan.sh [compile jobs]
# TSAN_CMAKE_ARGS adds configure arguments (a compiler launcher, say).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)
jobs=${1:-$(( mem_gib / 2 ))}
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
dir=build/tsan

# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_TSAN=ON -DLUMETRA_BUILD_BENCH=OFF \
  ${TSAN_CMAKE_ARGS:-}
cmake --build "$dir" -j "$jobs" --target test_foundation
# second_deadlock_stack: both stacks of a lock-order inversion.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$dir" -L '^test_foundation$' --output-on-failure -j "$(nproc)" --timeout 900
