#!/usr/bin/env bash
# Runs one mirelc command in its own directory, checks its exit status, and matches its standard
# output and standard error against the lines of CHECKS carrying PREFIX.
# Usage: run_case.sh FILECHECK CHECKS PREFIX EXPECTED_STATUS WORKDIR COMMAND...
set -uo pipefail
filecheck=$1 checks=$2 prefix=$3 expected=$4 workdir=$5
shift 5
rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 1
output=$("$@" 2>&1)
status=$?
if [ "$status" -ne "$expected" ]; then
  printf 'exit status %s, expected %s; output:\n%s\n' "$status" "$expected" "$output"
  exit 1
fi
printf '%s\n' "$output" | "$filecheck" --check-prefix="$prefix" --dump-input=fail "$checks"
