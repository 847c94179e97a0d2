#!/usr/bin/env bash
# Runs the add-on beside what a user would pick instead. Arguments choose parts; see bench/run.js.
source "$(dirname "$0")/common.sh"

need_packages curl
need_node_modules bench
scripts/build.sh
node bench/run.js "$@"
