#!/usr/bin/env bash
# Fails when a subsystem includes a header of a subsystem above it, or when a
# public header includes an internal one.
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2
status=0
check() {
  local dir=$1; shift
  local forbidden=$*
  [ -d "$dir" ] || return 0
  for up in $forbidden; do
    hits=$(grep -rn -E "#[[:space:]]*include[[:space:]]*[\"<]${up}/" "$dir" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' 2>/dev/null)
    if [ -n "$hits" ]; then
      echo "$dir must not include $up/:"; echo "$hits"; status=1
    fi
  done
}
check foundation capture engine C sdk app
check capture engine C sdk app
check engine C sdk app
check C sdk app
check sdk app
check include foundation capture engine C sdk app
exit $status
