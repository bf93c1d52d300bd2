#!/usr/bin/env bash
# Builds the kit and, once the converter is part of the build, converts the
# project's own sample raw file with it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/app/Ostrel ]; then
  echo "The kit is built; the converter is not part of it yet."
  exit 0
fi
