#!/bin/sh
# Runs every test, or those the ctest arguments after the build folder pick.
# The window tests need a display: they get a virtual one of their own,
# whether or not one is already there.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure --timeout 600 "$@"
