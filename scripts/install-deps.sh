#!/bin/sh
# Installs the Debian packages that building, running, testing, make sample
# and the benchmarks (bench/) need, when any of them is missing. Safe to run
# again: it does nothing once all are in.
set -eu

packages="build-essential cmake pkg-config
libfltk1.3-dev libtiff-dev libtiff-tools libgtest-dev
xvfb xauth xdg-utils libx11-dev
libvips-tools openslide-tools gdal-bin e2fsprogs
desktop-file-utils groff-base python3 python3-tifffile time
slurm-wlm munge"
# `install-deps.sh fuzz`: also clang and its libFuzzer and sanitizer
# runtimes, for fuzz/run.sh alone.
if [ "${1:-}" = fuzz ]; then
  packages="$packages clang libclang-rt-dev"
fi

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
