#!/bin/sh
# Builds one of the fuzz targets with libFuzzer, AddressSanitizer and UBSan,
# and runs it for a bounded time.
#
#   fuzz/run.sh [reduce|direct] [seconds|-runs=N] [extra libFuzzer options...]
#
# reduce (the default): the level reducer, reduce_fuzz.cpp.
# direct: the direct engine's whole path for one image, direct_fuzz.cpp.
# The second word is how long to run, 60 seconds unless given, or a number
# of inputs as -runs=N.
#
# Needs clang++ with its libFuzzer and sanitizer runtimes, and libtiff-dev;
# `scripts/install-deps.sh fuzz` installs them when clang++ is missing (the
# fuzzer is no part of the normal build, so a plain install leaves them
# out). Builds into build-fuzz/ (or
# $FUZZ_BUILD). Each target's corpus grows in build-fuzz/TARGET-corpus
# (reduce: build-fuzz/corpus) from its seeds in build-fuzz/TARGET-seeds
# (reduce: build-fuzz/seeds); an input that breaks it is saved as
# build-fuzz/TARGET-crash-* (or -oom-, -timeout-) and makes the script fail.
# Scratch files go to /dev/shm when there is one.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
cxx=${CXX_FUZZ:-clang++}

target=reduce
case ${1:-} in
  reduce | direct) target=$1; shift ;;
esac
length="-max_total_time=60"
case ${1:-} in
  -runs=*) length=$1; shift ;;
  '' | -*) ;;
  *) length="-max_total_time=$1"; shift ;;
esac

install_clang() {
  command -v "$cxx" >/dev/null && return 0
  [ "$cxx" = clang++ ] || return 0
  "$here/scripts/install-deps.sh" fuzz
}

cannot_build() {
  echo "fuzz/run.sh: cannot build; are clang and its libFuzzer and" \
    "sanitizer runtimes installed?" >&2
  exit 2
}

sanitize="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
flags="-std=c++17 -g -O1 -fno-omit-frame-pointer -I$here"
tiff_cflags=$(pkg-config --cflags libtiff-4)
tiff_libs=$(pkg-config --libs libtiff-4)

# The library: every source under pyramid/ and util/ (none needs FLTK), so
# files moved into sub-folders are still found. Each is compiled once into
# build-fuzz/obj, again when it or any header is newer than its object.
library_objects() {
  mkdir -p "$build/obj"
  newest_header=$(cd "$here" && find pyramid util -name '*.h' \
    -exec ls -t {} + | head -n 1)
  objects=""
  for source in $(cd "$here" && find pyramid util -name '*.cpp' | sort); do
    object="$build/obj/$(echo "$source" | tr / _ | sed 's/\.cpp$/.o/')"
    if [ ! -f "$object" ] || [ "$here/$source" -nt "$object" ] ||
      { [ -n "$newest_header" ] && [ "$here/$newest_header" -nt "$object" ]; }
    then
      # -fsanitize=fuzzer-no-link: instrumented for coverage, but no second
      # main from the library's objects.
      # shellcheck disable=SC2086
      "$cxx" $flags -fsanitize=fuzzer-no-link,address,undefined \
        -fno-sanitize-recover=undefined -DQUELDOR_VERSION=\"fuzz\" $tiff_cflags \
        -c "$here/$source" -o "$object" || cannot_build
    fi
    objects="$objects $object"
  done
  echo "$objects"
}

# Seeds for the reducer: small working copies in the layouts libtiff can
# hand to the RGBA strip reader, made with the libtiff tools when they are
# there.
reduce_seeds() {
  seeds=$1
  command -v raw2tiff >/dev/null && command -v tiffcp >/dev/null || return 0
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
}

# Seeds for the direct engine: small TIFFs in every layout it reads
# differently, written by make_seeds with libtiff.
direct_seeds() {
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 -O1 "$here/fuzz/make_seeds.cpp" $tiff_cflags $tiff_libs \
    -o "$build/make_seeds" || cannot_build
  "$build/make_seeds" "$1"
}

install_clang
mkdir -p "$build"
if [ "$target" = reduce ]; then
  corpus=$build/corpus seeds=$build/seeds artifacts=$build/
  sources="$here/fuzz/reduce_fuzz.cpp $(library_objects)"
  options="-timeout=20 -rss_limit_mb=2560"
  dir_variable=REDUCE_FUZZ_DIR
else
  corpus=$build/direct-corpus seeds=$build/direct-seeds
  artifacts=$build/direct-
  sources="$here/fuzz/direct_fuzz.cpp $(library_objects)"
  # A header may claim any size: an allocation past the limit is reported
  # as a finding rather than left to take the machine's memory.
  options="-timeout=20 -rss_limit_mb=2560 -malloc_limit_mb=2048"
  dir_variable=DIRECT_FUZZ_DIR
  # The engine turns an allocation that fails into its message, as it does
  # without ASan; so a request ASan cannot meet returns null rather than
  # ending the run, and what succeeds past the limit above is the finding.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1}"
fi

# The seeds are written afresh each time, so none of an earlier make_seeds
# is left among them.
rm -rf "$seeds"
mkdir -p "$corpus" "$seeds"
# shellcheck disable=SC2086
"$cxx" $flags $sanitize $tiff_cflags $sources $tiff_libs -pthread \
  -o "$build/${target}_fuzz" || cannot_build
"${target}_seeds" "$seeds"

scratch=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
cd "$build"
export "$dir_variable=$scratch"
# shellcheck disable=SC2086
exec "./${target}_fuzz" "$length" $options -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$@" "$corpus" "$seeds"
