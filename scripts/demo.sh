#!/usr/bin/env bash
# Builds the add-on and takes a small web app through its updates.
source "$(dirname "$0")/common.sh"

scripts/build.sh
need_node_modules examples
node examples/demo.mjs
