#!/usr/bin/env bash
# Whole-conversion benchmark on a 100-megapixel frame (11608 x 8708, line
# encoding mode 8, the sample's metadata):
#   - builds the converter, the sample writer and bench/ConversionBench in
#     build/bench (a release build with debug symbols, reused when present);
#   - makes the raw files once into a cache folder outside the repository
#     (again only when the sample writer has been rebuilt since): one in the
#     sample's orientation, one turned by a quarter and one with a
#     calibration blob (gain maps and defect pixels);
#   - uses the sensor profiles the build writes beside the converter;
#   - times the converter end to end (with its stages, a plain write of as
#     many bytes as its TIFF and, when libvips-tools is installed, "vips copy"
#     of that TIFF, all in the same run), the flat conversion at each scale
#     and pool size, and the steps of one conversion (with the machine's pool
#     and with one worker); the tables are printed and kept in the cache
#     folder.
#
#   scripts/bench.sh [ConversionBench options, e.g. --repeat 5 --pools 1,16]
#
# LUMETRA_BENCH_CACHE overrides the cache folder, LUMETRA_BUILD_JOBS the
# number of compile jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

build=build/bench
jobs=${LUMETRA_BUILD_JOBS:-$(nproc)}
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
cmake --build "$build" -j "$jobs" --target Ostrel lumetra_make_sample ConversionBench

cache=${LUMETRA_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumetra-bench}
mkdir -p "$cache"
maker=$build/tests/lumetra_make_sample
ostrel=$build/app/Ostrel
bench=$build/bench/ConversionBench
raw=$cache/Bench100MP.OXR
turned=$cache/Bench100MP-90.OXR
calibrated=$cache/Bench100MP-cal.OXR
make_raw() {  # file orientation-code calibration
  if [ ! -f "$1" ] || [ "$maker" -nt "$1" ]; then
    "$maker" --raw "$1" --width 11608 --height 8708 --mode 8 --orientation "$2" --calibration "$3"
  fi
}
make_raw "$raw" 0 0
make_raw "$turned" 1 0
make_raw "$calibrated" 0 1
# Building the converter wrote the kit's sensor profiles beside it.
profiles=$(dirname "$ostrel")/Lumetra/SensorProfiles
# The converter against libvips loading and saving the same 16-bit TIFF.
vips=()
if command -v vips >/dev/null; then
  vips=(--vips "$(command -v vips)")
fi

results=$cache/results-$(date -u +%Y%m%dT%H%M%SZ).md
{
  echo "# Whole conversion, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$bench" --raw "$raw" --out "$cache/out" --converter "$ostrel" "${vips[@]}" --flat --stages "$@"
  "$bench" --raw "$turned" --out "$cache/out" --converter "$ostrel" --stages --scales 1 "$@"
  # The same steps on one worker: how far each one gains from the pool.
  "$bench" --raw "$turned" --out "$cache/out" --profiles "$profiles" --stages --scales 1 --stage-pool 1 "$@"
  "$bench" --raw "$calibrated" --out "$cache/out" --converter "$ostrel" --stages --scales 1 "$@"
} | tee "$results"
echo
echo "Tables kept in $results"
