#!/usr/bin/env bash
# Runs the named fuzzers of packages/core/fuzz, or all of them, for SECONDS each. What they learn stays in build/fuzz
# for the next run. So does an input that fails: give that file to the fuzzer's program to replay it.
#
# Usage: fuzz.sh [SECONDS [NAME...]]
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
names=("${@:2}")
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: npm run fuzz -- [SECONDS [NAME...]]" >&2
  exit 2
fi
((${#names[@]})) || mapfile -t names < <(basename -s _fuzzer.cpp packages/core/fuzz/*_fuzzer.cpp)

need_sanitizers
scripts/build.sh asan fuzzers

fuzz() {
  local seconds=$1 name=$2 folder=build/fuzz/$2
  mkdir -p "$folder/corpus"
  # The limit on one allocation catches memory that is set aside on an input's say-so.
  if "build/asan/packages/core/${name}_fuzzer" -max_total_time="$seconds" -timeout=20 -malloc_limit_mb=64 \
    -use_value_profile=1 -print_funcs=0 -artifact_prefix="$folder/" "$folder/corpus" &>"$folder/log"; then
    echo "$name: $(tail -n 1 "$folder/log")"
  else
    echo "$name failed:" "$(grep -v '^#[0-9]' "$folder/log" | tail -n 100)" >&2
    return 1
  fi
}
export -f fuzz
printf '%s\n' "${names[@]}" | xargs -n 1 -P "$(nproc)" bash -c 'fuzz "$@"' fuzz "$seconds"
