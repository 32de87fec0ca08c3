#!/usr/bin/env bash
# Builds the optimised self-check executable and runs the whole catalogue.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release
cmake --build --preset release --target mirel-selfcheck
./build/release/selfcheck/mirel-selfcheck "$@"
