#!/bin/sh
# Builds the benchmarks in a folder of their own and runs the level reducer's.
# Usage: bench/run.sh [rounds] [scratch folder]
# The scratch folder (the system's temporary folder by default) needs about
# 200 MB free; everything written there is removed afterwards.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$here/build-bench}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target reduce_bench >/dev/null
exec "$build/bench/reduce_bench" "$@"
