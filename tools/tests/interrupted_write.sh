#!/usr/bin/env bash
# Interrupts mirelc with SIGTERM while it writes a large output set into a directory that holds
# an earlier run's files, then checks that every file under a final name is the earlier run's,
# complete and unchanged: nothing incomplete at a final name, no mix of the two runs.
# Usage: interrupted_write.sh MIRELC WORKDIR
set -uo pipefail
mirelc=$1 work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fail() { echo "interrupted write: $*" >&2; exit 1; }

"$mirelc" encoder --out out --quiet >/dev/null || fail "the first run failed"
sha256sum out/* > before.sha || fail "cannot checksum the first run's files"

# A second, larger run with every opt-in file; stopped once it has started writing.
"$mirelc" layer --sequence 512 --out out --json --views --quiet >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  if compgen -G "out/.*.partial-$pid" >/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
compgen -G "out/.*.partial-$pid" >/dev/null || fail "the second run never started writing"
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -ne 0 ] || fail "the second run finished before it was stopped"

# The files at final names are exactly the first run's, and no temporary file is left.
! compgen -G "out/.*.partial-*" >/dev/null || fail "temporary files were left behind"
sha256sum -c --quiet before.sha || fail "a file of the first run changed"
for file in out/*; do
  grep -q " $file\$" before.sha || fail "$file is not from the first run"
done
"$mirelc" inspect out/program.mimg >/dev/null || fail "program.mimg does not read"
echo "interrupted write checks passed"
