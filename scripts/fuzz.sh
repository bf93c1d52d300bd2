#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz, replays the seed corpora that
# the test writers generate and the committed regression inputs
# (tests/fuzz/corpus/<target>/), then fuzzes for a bounded time.
#   scripts/fuzz.sh [seconds] [target] [libFuzzer flags...]
# seconds (default 60) is the whole run. Without a target, or with "all",
# every target replays its inputs and then fuzzes for an equal share of what
# is left; with a target, that one replays its inputs and fuzzes for all of
# it. Targets: capture (raw containers), calibration (calibration blobs on a
# frame), profile (sensor-profile files), style (style and colour-correction
# texts), xmp (XMP packets and GPS texts, through the TIFF writer),
# conversion (whole conversions of small raw files).
# FUZZ_CC / FUZZ_CXX choose the compilers, FUZZ_JOBS the compile jobs,
# FUZZ_CMAKE_ARGS adds configure arguments (a compiler launcher, say).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
all_targets="capture calibration profile style xmp conversion"
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=$all_targets
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  [ "$1" != all ] && targets=$1
  shift
fi
for t in $targets; do
  case " $all_targets " in
    *" $t "*) ;;
    *) echo "unknown fuzz target: $t (one of: $all_targets)" >&2; exit 2 ;;
  esac
done
cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}
dir=build/fuzz
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)
jobs=${FUZZ_JOBS:-$(( mem_gib / 2 ))}
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)

build_targets=fuzz_seeds
for t in $targets; do build_targets="$build_targets ${t}_fuzzer"; done
# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DLUMETRA_FUZZ=ON -DLUMETRA_BUILD_TESTS=OFF -DLUMETRA_BUILD_BENCH=OFF ${FUZZ_CMAKE_ARGS:-}
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" --target $build_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
flags=(-timeout=10 -rss_limit_mb=2048)

# Seeds, regression inputs and what earlier runs found, of one target.
inputs() {
  local t=$1
  echo "$dir/tests/fuzz/seeds/$t"
  [ -d "tests/fuzz/corpus/$t" ] && echo "tests/fuzz/corpus/$t"
  return 0
}

start=$(date +%s)
for t in $targets; do
  mapfile -t replay < <(inputs "$t")
  echo "Replaying $t: ${replay[*]}"
  "$dir/tests/fuzz/${t}_fuzzer" "${flags[@]}" -runs=0 "${replay[@]}"
done

# New inputs go to a corpus of the build folder; the seeds stay as written.
# A run of one target goes on from the corpus earlier runs of it found; a
# run of every target starts from the seeds and regression inputs alone, so
# that it keeps to its time however long the corpora have grown.
count=$(echo "$targets" | wc -w)
left=$(( seconds - ($(date +%s) - start) ))
share=$(( left / count ))
[ "$share" -lt 1 ] && share=1
for t in $targets; do
  mapfile -t replay < <(inputs "$t")
  corpus=$dir/corpus/$t
  if [ "$count" -gt 1 ]; then
    corpus=$dir/corpus-run/$t
    rm -rf "$corpus"
  fi
  mkdir -p "$corpus" "$dir/artifacts/$t"
  echo "Fuzzing $t for $share s"
  "$dir/tests/fuzz/${t}_fuzzer" "${flags[@]}" -max_total_time="$share" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t/" "$@" "$corpus" "${replay[@]}"
done
