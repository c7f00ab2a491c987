#!/bin/sh
# Builds the reducer's fuzz target with libFuzzer, AddressSanitizer and
# UBSan, and runs it for a bounded time.
#
#   fuzz/run.sh [seconds] [extra libFuzzer options...]
#
# Needs clang++ and its sanitizer runtimes (Debian: clang, libclang-rt-dev
# for the installed clang) and libtiff-dev. Builds into build-fuzz/ (or
# $FUZZ_BUILD); the corpus grows in build-fuzz/corpus and any input that
# breaks the reducer is saved as build-fuzz/crash-* and makes the script
# fail. Scratch files go to /dev/shm when there is one.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
cxx=${CXX_FUZZ:-clang++}

mkdir -p "$build/corpus" "$build/seeds"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here" "$here/fuzz/reduce_fuzz.cpp" "$here/pyramid/tools/reducer.cpp" "$here/pyramid/halving.cpp" "$here/pyramid/tiff/libtiff_io.cpp" \
  $(pkg-config --cflags --libs libtiff-4) -o "$build/reduce_fuzz" || {
  echo "fuzz/run.sh: cannot build; are clang and its libFuzzer and" \
    "sanitizer runtimes installed?" >&2
  exit 2
}

# Seeds: small working copies in the layouts libtiff can hand to the RGBA
# strip reader, made with the libtiff tools when they are there.
if command -v raw2tiff >/dev/null && command -v tiffcp >/dev/null; then
  seeds=$build/seeds
  awk 'BEGIN { for (i = 0; i < 3 * 16 * 16 * 2; i++) printf "%c", (i * 37) % 256 }' \
    </dev/null >"$seeds/pixels.raw"
  raw2tiff -w 16 -l 16 -b 3 -d byte -p rgb -r 2 "$seeds/pixels.raw" "$seeds/rgb.tif"
  raw2tiff -w 15 -l 9 -b 1 -d byte -p minisblack -r 2 "$seeds/pixels.raw" "$seeds/grey.tif"
  raw2tiff -w 8 -l 6 -b 3 -d short -p rgb -r 2 "$seeds/pixels.raw" "$seeds/rgb16.tif"
  raw2tiff -w 8 -l 8 -b 4 -d byte -p rgb -r 2 "$seeds/pixels.raw" "$seeds/rgba.tif"
  for c in lzw zip packbits; do
    tiffcp -s -r 2 -c $c "$seeds/rgb.tif" "$seeds/rgb-$c.tif"
  done
  tiffcp -t -w 16 -l 16 "$seeds/rgb.tif" "$seeds/tiled.tif"
  tiffcp -s -r 2 -p separate "$seeds/rgb.tif" "$seeds/separate.tif"
  tiffcp -s -r 2 -c jpeg "$seeds/rgb.tif" "$seeds/jpeg.tif" 2>/dev/null || true
  rm -f "$seeds/pixels.raw"
fi

scratch=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
cd "$build"
REDUCE_FUZZ_DIR=$scratch exec ./reduce_fuzz -max_total_time="$seconds" \
  -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 "$@" corpus seeds
