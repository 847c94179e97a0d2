#!/usr/bin/env bash
# Checks formatting, clang-tidy's findings and the types. With --fix, only rewrites the formatting.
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
node_modules/.bin/tsc
scripts/build.sh
# The tests and the fuzzers too. A fuzzer, which only the sanitizer build compiles, gets the flags of a file like it.
find packages/*/src packages/*/test packages/core/fuzz -name '*.cpp' -print0 | quietly xargs -0 -n 1 -P "$(nproc)" clang-tidy-19 -p build/release --quiet
echo "Formatting, types and clang-tidy are clean."
