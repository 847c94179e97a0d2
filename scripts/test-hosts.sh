#!/usr/bin/env bash
# Runs the package's JavaScript tests on the other Node.js versions that it supports, besides the system's.
source "$(dirname "$0")/common.sh"

need_node_modules scripts/hosts
scripts/build.sh
for node in scripts/hosts/node_modules/node*/bin/node; do
  echo "On Node.js $("$node" --version)"
  "$node" --test packages/node/test/*.test.js packages/node/test/package/*.test.js \
    packages/node/test/stress/workers.test.js
done
