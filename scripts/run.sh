#!/usr/bin/env bash
# Builds mirelc and runs it on the default encoder layer: plan it on the full card, validate,
# verify and lower it, then print the summary per step. Extra arguments go to `mirelc layer` (for
# example --sequence 2048 --layers 2 --out DIR). The heap is backed by transparent huge pages where
# the system allows them: a layer touches hundreds of megabytes, and with 4 KiB pages the page
# faults and TLB misses cost as much as the work itself (most of all on virtual machines).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release
cmake --build --preset release --target mirelc
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 ./build/release/tools/mirelc layer "$@"
