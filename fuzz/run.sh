#!/usr/bin/env bash
# Fuzzes one target (or "all", one after the other) for SECONDS seconds each, starting from its
# committed seed corpus: fuzz/run.sh TARGET [SECONDS]. Builds the fuzz preset first. New inputs
# go to build/fuzz/corpus/TARGET, so the committed seeds stay small; a crash leaves its input in
# build/fuzz/findings/TARGET/, and the run ends with a non-zero status once every selected target
# has had its turn.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(compile lowering exchange memory gemm attention json image chain)
if [ $# -lt 1 ]; then
  echo "usage: fuzz/run.sh TARGET|all [SECONDS]   (targets: ${targets[*]})" >&2
  exit 2
fi
if [ "$1" = all ]; then selected=("${targets[@]}"); else selected=("$1"); fi
seconds=${2:-30}

bash scripts/deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${selected[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:external_symbolizer_path=/usr/bin/addr2line
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:external_symbolizer_path=/usr/bin/addr2line
passed=0
failed=0
for target in "${selected[@]}"; do
  seeds=fuzz/corpus/$target
  work=build/fuzz/corpus/$target
  findings=build/fuzz/findings/$target
  mkdir -p "$seeds" "$work" "$findings"
  echo "fuzzing $target for $seconds s"
  if build/fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds"; then
    passed=$((passed + 1))
  else
    echo "fuzz target $target broke a promise; the input is in $findings/" >&2
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
