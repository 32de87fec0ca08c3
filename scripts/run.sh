#!/usr/bin/env bash
# Builds mirelc and runs it on the default encoder layer: plan it on the full card, validate,
# verify and lower it, then print the summary per step. Extra arguments go to `mirelc layer` (for
# example --sequence 2048 --layers 2 --out DIR). mirelc runs with the heap tuned for large
# results (scripts/tuned-heap.sh), in the caller's working directory, so a relative --out lands
# where the caller expects it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(
  cd "$root"
  bash scripts/deps.sh
  cmake --preset release
  cmake --build --preset release --target mirelc
)
bash "$root/scripts/tuned-heap.sh" "$root/build/release/tools/mirelc" layer "$@"
