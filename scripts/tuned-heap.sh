#!/usr/bin/env bash
# Runs a command with glibc's heap tuned for the library's large results: the heap on transparent
# huge pages (where the system allows them), and freed memory kept for reuse instead of returned
# to the system (no separate mappings below 32 MiB, no trimming below 1 GiB). A whole layer touches
# hundreds of megabytes; with 4 KiB pages and fresh memory for every large temporary, page faults
# and TLB misses cost as much as the work itself, most of all on virtual machines.
set -euo pipefail
tunables=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}$tunables"
exec "$@"
