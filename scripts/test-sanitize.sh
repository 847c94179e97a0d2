#!/usr/bin/env bash
# Runs the C++ and JavaScript tests under AddressSanitizer, with its leak check, and UndefinedBehaviorSanitizer; then
# the C++ tests under ThreadSanitizer.
#
# Usage: test-sanitize.sh [TEST_FILE...]
source "$(dirname "$0")/common.sh"

need_packages openssl
need_sanitizers
(($#)) || set -- packages/node/test/*.test.js

# Reports go to files, so that one from a child process is seen even by a test that does not look at how that ended.
reports=$root/build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
fail_on_reports() {
  if grep -rqE 'ERROR: |runtime error: ' "$reports"; then
    cat "$reports"/* >&2
    exit 1
  fi
}
trap fail_on_reports EXIT

scripts/build.sh asan all
export ASAN_OPTIONS="log_path='$reports/report' allocator_may_return_null=1"
build/asan/packages/core/core_tests --gtest_brief=1
# Node.js is not built with the sanitizers, and their runtime must be the first thing that a process loads.
LD_PRELOAD=$(clang++-19 -print-file-name="libclang_rt.asan-$(uname -m).so") KORVEL_TEST_PACKAGE=build/asan/package \
  LSAN_OPTIONS="suppressions='$root/scripts/host-leaks.txt' print_suppressions=0" node --test "$@"

scripts/build.sh tsan core_tests
build/tsan/packages/core/core_tests --gtest_brief=1
