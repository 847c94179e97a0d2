#!/usr/bin/env bash
# Installs what the build needs and builds one CMake preset. Quick when nothing changed.
#
# Usage: build.sh [PRESET [TARGET]]
source "$(dirname "$0")/common.sh"

preset=${1:-release}
target=${2:-korvel}

need_packages clang-19 cmake ninja-build binutils dpkg-dev \
  libboost1.81-dev libssl-dev liblz4-dev libxxhash-dev libgtest-dev
need_node_modules .
scripts/build-curl.sh host

[[ -e build/$preset/build.ninja ]] || quietly cmake --preset "$preset"
cmake --build "build/$preset" --target "$target"
