#!/usr/bin/env bash
# Runs the add-on under load, and with a fault at each of an update's file operations.
source "$(dirname "$0")/common.sh"

scripts/build.sh
cmake --build build/release --target file_faults
node --test packages/node/test/stress/*.test.js
