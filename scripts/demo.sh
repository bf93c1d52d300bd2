#!/usr/bin/env bash
# Builds the kit (building the converter writes its sensor-profile files
# beside it), makes the project's own sample raw file (6000 x 4000) if it is
# missing and converts it with the Ostrel converter into
# build/release/sample/out: xmp.xml and LumetraSample.tiff (16-bit RGB).
#   bash scripts/demo.sh [SCALE]
# LUMETRA_JOBS sets the number of parallel compilations (default: all CPUs).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

build=build/release
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
cmake --build "$build" -j "${LUMETRA_JOBS:-$(nproc)}"

sample="$build/sample/LumetraSample.OXR"
[ -f "$sample" ] || cmake --build "$build" --target sample

out="$build/sample/out"
"$build/app/Ostrel" "$sample" "$out" "$@"

echo
echo "Raw file:  $root/$sample"
echo "TIFF:      $root/$out/LumetraSample.tiff"
echo "XMP:       $root/$out/xmp.xml"
if command -v tiffinfo >/dev/null; then
  echo
  # The main image's directory only, not the thumbnail's.
  tiffinfo "$out/LumetraSample.tiff" 2>/dev/null | awk '/=== TIFF directory 1/ {exit} 1' |
    grep -E "^  (Image Width|Bits/Sample|Samples/Pixel|Make|Model):" || true
fi
