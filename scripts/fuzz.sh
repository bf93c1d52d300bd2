#!/usr/bin/env bash
# Builds the raw-container fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz, replays the seed corpus that the
# test writers generate and the committed regression inputs, then fuzzes for
# a bounded time.
#   scripts/fuzz.sh [seconds] [libFuzzer flags...]   (default 60 seconds)
# FUZZ_CC / FUZZ_CXX choose the compilers, FUZZ_JOBS the compile jobs,
# FUZZ_CMAKE_ARGS adds configure arguments (a compiler launcher, say).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
[ $# -gt 0 ] && shift
cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}
dir=build/fuzz
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)
jobs=${FUZZ_JOBS:-$(( mem_gib / 2 ))}
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)

# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DLUMETRA_FUZZ=ON -DLUMETRA_BUILD_TESTS=OFF -DLUMETRA_BUILD_BENCH=OFF ${FUZZ_CMAKE_ARGS:-}
cmake --build "$dir" -j "$jobs" --target capture_fuzzer fuzz_seeds

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzzer=$dir/tests/fuzz/capture_fuzzer
seeds=$dir/tests/fuzz/seeds
replay=("$seeds")
[ -d tests/fuzz/corpus ] && replay+=(tests/fuzz/corpus)

echo "Replaying ${replay[*]}"
"$fuzzer" -runs=0 "${replay[@]}"

# New inputs go to a corpus of the build folder; the seeds stay as written.
corpus=$dir/corpus
mkdir -p "$corpus" "$dir/artifacts"
echo "Fuzzing for $seconds s"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/" "$@" "$corpus" "${replay[@]}"
