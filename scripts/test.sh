#!/usr/bin/env bash
# Builds and runs every test: the formatting check, unit tests and self-checks optimised and under
# address and undefined-behaviour sanitizers, the self-checks on threads under the thread
# sanitizer, then every fuzz target for 30 seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/format-check.sh
cmake --workflow --preset release
cmake --workflow --preset asan
cmake --workflow --preset tsan
bash fuzz/run.sh all 30
