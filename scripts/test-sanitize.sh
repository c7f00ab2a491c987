#!/bin/sh
# Builds and runs the tests under sanitizers (make test-sanitize), by hand:
# the whole suite with AddressSanitizer and UBSan in build-asan, the tests
# labelled threads with ThreadSanitizer in build-tsan.
#
#   scripts/test-sanitize.sh [asan] [tsan]     (both when none is named)
#
# The sanitizers write their reports to BUILD/sanitizer-logs rather than to
# stderr: the tests read the stderr of the queldor-batch they start, and a
# report there could pass for the message a test waits for, or go unseen in
# a test that passes. Any report there fails the run and is printed.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
scripts=$here/scripts
jobs=${JOBS:-2}

build() { # folder, sanitizers
  cmake -S "$here" -B "$1" -DCMAKE_BUILD_TYPE=Release -DQUELDOR_SANITIZE="$2"
  cmake --build "$1" -j"$jobs"
}

# Runs the tests, then fails when a sanitizer wrote a report, even in a
# child process whose failure a test took for an expected one.
check() { # folder, ctest arguments...
  folder=$1
  shift
  status=0
  "$scripts/run-tests.sh" "$folder" "$@" || status=$?
  if [ -n "$(ls -A "$folder/sanitizer-logs")" ]; then
    for report in "$folder"/sanitizer-logs/*; do
      echo "==== $report"
      cat "$report"
    done
    echo "test-sanitize: sanitizer reports in $folder/sanitizer-logs" >&2
    status=1
  fi
  return "$status"
}

# Tests a run leaves out, as a ctest -E regex, each with the reason in a
# comment: none is now. Large_image_test is not in the TSan run only because
# it runs no thread of ours.
asan_exclude=""
tsan_exclude=""

# Options every sanitizer takes. The processes the tests start inherit them
# from the environment. allocator_may_return_null: tests give headers
# claiming images of terabytes, and the engines must report the failed
# allocation as the plain build does rather than have the sanitizer's
# allocator end the program.
common="halt_on_error=1:print_stacktrace=1:allocator_may_return_null=1"

asan() {
  folder=$here/build-asan
  build "$folder" address,undefined
  rm -rf "$folder/sanitizer-logs"
  mkdir -p "$folder/sanitizer-logs"
  logs=$folder/sanitizer-logs/report
  ASAN_OPTIONS="$common:log_path=$logs:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  UBSAN_OPTIONS="$common:log_path=$logs:suppressions=$scripts/ubsan.supp"
  LSAN_OPTIONS="suppressions=$scripts/lsan.supp:print_suppressions=0"
  export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
  check "$folder" ${asan_exclude:+-E "$asan_exclude"}
}

tsan() {
  folder=$here/build-tsan
  build "$folder" thread
  rm -rf "$folder/sanitizer-logs"
  mkdir -p "$folder/sanitizer-logs"
  logs=$folder/sanitizer-logs/report
  TSAN_OPTIONS="$common:log_path=$logs:second_deadlock_stack=1:suppressions=$scripts/tsan.supp"
  export TSAN_OPTIONS
  check "$folder" -L threads ${tsan_exclude:+-E "$tsan_exclude"}
}

# Both runs go on whatever the first found, so that one make gives all.
[ $# -gt 0 ] || set -- asan tsan
failed=""
for which in "$@"; do
  case "$which" in
    asan | tsan) "$which" || failed="$failed $which" ;;
    *) echo "usage: $0 [asan] [tsan]" >&2; exit 2 ;;
  esac
done
if [ -n "$failed" ]; then
  echo "test-sanitize: failed:$failed" >&2
  exit 1
fi
