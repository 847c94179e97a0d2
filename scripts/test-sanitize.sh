#!/usr/bin/env bash
# Runs the C++ and JavaScript tests twice: under AddressSanitizer, with its leak check, and UndefinedBehaviorSanitizer;
# then under ThreadSanitizer.
#
# Usage: test-sanitize.sh [TEST_FILE...]
source "$(dirname "$0")/common.sh"

need_packages openssl
need_sanitizers
files=("$@")
((${#files[@]})) || files=(packages/node/test/*.test.js packages/node/test/package/*.test.js)

# Reports go to files, so that one from a child process is seen even by a test that does not look at how that ended.
reports=$root/build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
fail_on_reports() {
  if grep -rqE '^SUMMARY: |runtime error: ' "$reports"; then
    cat "$reports"/* >&2
    exit 1
  fi
}
trap fail_on_reports EXIT

# Usage: run_tests PRESET [SETTING_FOR_NODE...]
run_tests() {
  local preset=$1 runtime
  scripts/build.sh "$preset" all
  "build/$preset/packages/core/core_tests" --gtest_brief=1
  # Node.js is not built with the sanitizer, whose runtime must be the first thing that a process loads.
  runtime=$(clang++-19 -print-file-name="libclang_rt.$preset-$(uname -m).so")
  env LD_PRELOAD="$runtime" KORVEL_TEST_PACKAGE="build/$preset/package" "${@:2}" node --test "${files[@]}"
}

options="log_path='$reports/report' allocator_may_return_null=1"
export ASAN_OPTIONS=$options TSAN_OPTIONS=$options
cat scripts/host-leaks.txt scripts/unsettled-leaks.txt >build/unsettled-leaks.txt
run_tests asan LSAN_OPTIONS="suppressions='$root/scripts/host-leaks.txt' print_suppressions=0" \
  KORVEL_TEST_UNSETTLED_LSAN_OPTIONS="suppressions='$root/build/unsettled-leaks.txt' print_suppressions=0"
# ThreadSanitizer cannot see how Node.js orders its own threads, so it must not judge them.
run_tests tsan TSAN_OPTIONS="$options ignore_noninstrumented_modules=1"
