#!/usr/bin/env bash
# Checks formatting, the layers, the types, the error codes' listings and clang-tidy's findings. With --fix, only rewrites the formatting.
source "$(dirname "$0")/common.sh"

need_packages clang-format-19 clang-tidy-19
need_node_modules .
mapfile -t cpp < <(find packages -name '*.h' -o -name '*.cpp')

if [[ ${1:-} == --fix ]]; then
  clang-format-19 -i "${cpp[@]}"
  node_modules/.bin/prettier --log-level warn --write .
  exit
fi

clang-format-19 --dry-run --Werror "${cpp[@]}"
node_modules/.bin/prettier --log-level warn --check .
node scripts/check-layers.mjs
# The thread-safety analysis knows only our own mutex, and would not see what another one guards.
if grep -rnE --include='*.h' --include='*.cpp' 'std::(mutex|lock_guard|unique_lock|scoped_lock)\b' packages/*/src |
  grep -v '^packages/core/src/runtime/mutex.h:'; then
  echo 'Use Mutex and MutexLock (runtime/mutex.h), which the thread-safety analysis knows.' >&2
  exit 1
fi
node_modules/.bin/tsc
scripts/build.sh
node scripts/check-error-codes.mjs
# The tests and the fuzzers too. A fuzzer, which only the sanitizer build compiles, gets the flags of a file like it.
find packages/*/src packages/*/test packages/core/fuzz -name '*.cpp' -print0 | quietly xargs -0 -n 1 -P "$(nproc)" clang-tidy-19 -p build/release --quiet
echo "Formatting, layers, types, error codes and clang-tidy are clean."
