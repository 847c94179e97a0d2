#!/usr/bin/env bash
# Builds the add-on and runs the C++ and JavaScript tests.
source "$(dirname "$0")/common.sh"

need_packages openssl strace
scripts/build.sh release all
build/release/packages/core/core_tests --gtest_brief=1
node --test packages/node/test/*.test.js packages/node/test/package/*.test.js
