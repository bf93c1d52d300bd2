#!/usr/bin/env bash
# Installs a build of the kit into a temporary prefix and uses it as a user
# would, from that prefix alone: a C program built through pkg-config, a C
# and a C++ program built through find_package(Lumetra), and the installed
# bin/Ostrel started through PATH, each converting the sample raw file. The
# three programs must give the same pixels, the C++ program's TIFF must equal
# the converter's byte for byte, and a shared kit must export nothing but
# its public interfaces.
#   scripts/install_test.sh [BUILD_DIR [RAW_FILE]]
# BUILD_DIR defaults to build/release, RAW_FILE to the sample it made.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
raw=${2:-$build/sample/LumetraSample.OXR}
[ -f "$raw" ] || { echo "install_test: no raw file $raw" >&2; exit 1; }
raw=$(cd "$(dirname "$raw")" && pwd)/$(basename "$raw")

work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

fail() { echo "install_test: $*" >&2; exit 1; }
pc=$(find "$prefix" -name lumetra.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no lumetra.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ -x "$prefix/bin/Ostrel" ] || fail "no bin/Ostrel installed"
# Only the kit's own files: headers, library, package files, the converter
# with its profiles and the link to it.
stray=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | grep -v -E \
  '^(include/lumetra/[^/]+\.h|lib[^/]*(/[^/]+)?/(liblumetra\.(a|so[.0-9]*)|cmake/Lumetra/[^/]+\.cmake|pkgconfig/lumetra\.pc|lumetra/Ostrel|lumetra/Lumetra/SensorProfiles/[^/]+\.tab)|bin/Ostrel)$' || true)
[ -z "$stray" ] || fail "installed files that are not the kit's:
$stray"

shared=0
[ -e "$libdir/liblumetra.so" ] && shared=1
if [ "$shared" -eq 1 ]; then
  lib=$(readlink -f "$libdir/liblumetra.so")
  soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
  [ -n "$soname" ] || fail "the shared library has no SONAME"
  exports=$(nm -D --defined-only -C "$lib" | awk '{ $1 = ""; $2 = ""; print substr($0, 3) }')
  others=$(grep -v -E '^(LumetraC_|Vm::Lumetra::|typeinfo for Vm::Lumetra::|typeinfo name for Vm::Lumetra::|vtable for Vm::Lumetra::)' <<< "$exports" || true)
  [ -z "$others" ] || fail "the shared library exports more than its public interfaces:
$others"
  echo "Shared kit $(basename "$lib"), SONAME $soname: $(wc -l <<< "$exports") exported symbols"
fi

# pkg-config: a static kit needs its private dependencies (--static); a
# shared one is found at run time through its folder.
export PKG_CONFIG_PATH=$(dirname "$pc")
profiles=$(pkg-config --variable=sensorprofiledir lumetra)
[ -d "$profiles" ] || fail "pkg-config names no profile folder: $profiles"
if [ "$shared" -eq 1 ]; then
  link=$(pkg-config --libs lumetra)
  link="$link -Wl,-rpath,$libdir"
else
  link=$(pkg-config --libs --static lumetra)
fi
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$work/flat_pkgconfig" "$root/tests/install/FlatConsumer.c" \
  $(pkg-config --cflags lumetra) $link

# find_package against the prefix only: no package registry, no build tree.
cmake -S "$root/tests/install" -B "$work/consumers" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > "$work/consumers.log"
cmake --build "$work/consumers" >> "$work/consumers.log"
if grep -q -e "-I$root" -e "-I$build" "$work/consumers/compile_commands.json" 2>/dev/null ||
   grep -R -q -e "$root/include" -e "$build" "$work/consumers/build.ninja"; then
  fail "the consumers were built against the source or build tree"
fi

if [ "$shared" -eq 1 ]; then
  for program in flat_pkgconfig consumers/flat_consumer consumers/object_consumer; do
    ldd "$work/$program" | grep -q "$soname => $libdir/" || fail "$program does not load the installed $soname"
  done
fi

cd "$work"
"$work/flat_pkgconfig" "$profiles" "$raw" > flat_pkgconfig.txt || fail "flat_pkgconfig failed"
"$work/consumers/flat_consumer" "$profiles" "$raw" > flat_cmake.txt || fail "flat_consumer failed"
"$work/consumers/object_consumer" "$raw" object.tiff > object.txt || fail "object_consumer failed"
grep -q '^pixels ' object.txt || fail "object_consumer printed no result"
diff <(grep '^pixels ' flat_pkgconfig.txt) <(grep '^pixels ' object.txt) || fail "the C and C++ programs differ"
diff <(grep '^pixels ' flat_cmake.txt) <(grep '^pixels ' object.txt) || fail "the two C programs differ"

# The installed converter through PATH, from another folder, finds its
# profiles beside the resolved link.
mkdir elsewhere && cd elsewhere
PATH="$prefix/bin:$PATH" Ostrel "$raw" "$work/ostrel" 0.5 > ../ostrel.txt || fail "the installed Ostrel failed"
cd "$work"
stem=$(basename "${raw%.*}")
cmp "$work/ostrel/$stem.tiff" object.tiff || fail "the C++ program's TIFF differs from the converter's"
[ -f "$work/ostrel/xmp.xml" ] || fail "the installed Ostrel wrote no xmp.xml"
echo "Installed kit: $(grep "^pixels " object.txt); pkg-config and find_package programs and bin/Ostrel agree"
