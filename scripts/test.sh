#!/usr/bin/env bash
# Builds and runs every test: unit tests and self-checks, optimised and under sanitizers, then
# every fuzz target for 30 seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --workflow --preset release
cmake --workflow --preset asan
bash fuzz/run.sh all 30
