#!/usr/bin/env bash
# Builds mirelc and runs it on the default encoder: compile, validate, verify and lower, then
# print the summary. Extra arguments go to `mirelc encoder` (for example --out DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release
cmake --build --preset release --target mirelc
./build/release/tools/mirelc encoder "$@"
