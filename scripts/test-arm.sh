#!/usr/bin/env bash
# Builds the add-on for 32-bit ARM and runs the C++ and JavaScript tests under qemu, with Debian's ARM Node.js.
#
# Usage: test-arm.sh [TEST_FILE...]
source "$(dirname "$0")/common.sh"

sysroot=$root/build/deps/arm-sysroot
packages=(nodejs libstdc++-12-dev libboost1.81-dev libssl-dev liblz4-dev libxxhash-dev libgtest-dev)

# Unpacks the ARM packages and all that they depend on. Nothing is installed on the system.
make_sysroot() {
  echo "Fetching the ARM libraries and Node.js"
  rm -rf "$sysroot"
  private_apt "$sysroot/apt" armhf
  quietly apt-get -c "$sysroot/apt/apt.conf" install -y --download-only --no-install-recommends "${packages[@]}"
  local package link
  for package in "$sysroot"/apt/cache/archives/*.deb; do dpkg-deb -x "$package" "$sysroot"; done
  rm -r "$sysroot/apt"
  # An absolute link would lead out of the sysroot.
  find "$sysroot" -lname '/*' | while read -r link; do ln -sfnr "$sysroot$(readlink "$link")" "$link"; done
  echo "${packages[*]}" >"$sysroot/.packages"
}

need_packages clang-19 cmake ninja-build dpkg-dev binutils-arm-linux-gnueabihf qemu-user openssl
[[ $(cat "$sysroot/.packages" 2>/dev/null) == "${packages[*]}" ]] || make_sysroot
scripts/build-curl.sh arm --toolchain "$root/cmake/arm.cmake"
scripts/build.sh arm all

emulator=(qemu-arm -cpu cortex-a7 -L "$sysroot")
"${emulator[@]}" build/arm/packages/core/core_tests --gtest_brief=1

# Shows a file's whole report if it fails, else its count and what it skipped.
run_file() {
  local report
  if ! report=$($KORVEL_TEST_NODE "$1" 2>&1); then
    printf '%s\nFAILED %s\n' "$report" "$1"
    return 1
  fi
  echo "$1: $(sed -n 's/^# pass //p' <<<"$report") passed in $SECONDS s"
  sed -n 's/^ *ok [0-9]* - \(.*\) # SKIP/  skipped "\1":/p' <<<"$report"
}

# An emulated Node.js cannot start itself, so `node --test` is of no use. The largest files go first.
export -f run_file
export KORVEL_TEST_PACKAGE=$root/build/arm/package KORVEL_TEST_NODE="${emulator[*]} $sysroot/usr/bin/node"
(($#)) || set -- packages/node/test/*.test.js packages/node/test/package/*.test.js
ls -S "$@" | xargs -d '\n' -n 1 -P "$(nproc)" bash -c 'run_file "$1"' run_file
