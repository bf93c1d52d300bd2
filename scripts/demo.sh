#!/usr/bin/env bash
# Builds the kit, makes the project's own sample raw file and sensor-profile
# files, and converts the sample with the Ostrel converter:
#   build/release/sample/out/xmp.xml and build/release/sample/out/LumetraSample.tiff
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target Ostrel lumetra_make_sample

app=build/release/app
sample=build/release/sample
# The converter reads its sensor profiles from Lumetra/SensorProfiles beside it.
build/release/tests/lumetra_make_sample --profiles "$app/Lumetra/SensorProfiles"
build/release/tests/lumetra_make_sample --raw "$sample/LumetraSample.OXR" --width 4000 --height 3000
"$app/Ostrel" "$sample/LumetraSample.OXR" "$sample/out" "${1:-1.0}"

echo
echo "Results:"
ls -l "$sample/out"
if command -v tiffinfo >/dev/null; then
  tiffinfo "$sample/out/LumetraSample.tiff" | head -n 20
fi
