#!/usr/bin/env bash
# Whole-process cost of a model against one layer of it, in one sitting: wall time and peak
# resident memory of `mirelc model` (tuned heap, as scripts/run.sh runs it), each run writing its
# program image, and the ratios to the one-layer run. Usage, from the repository root after a
# release build:
#   bash bench/model_scaling.sh [CONFIG [LAYERS [SEQUENCE [DATA_TYPE]]]]
# (defaults: examples/models/encoder-large.json, its layer count, 512, f16). THREADS (environment)
# lists the --threads values to run (default "1 2").
set -euo pipefail
config=${1:-examples/models/encoder-large.json}
sequence=${3:-512}
data_type=${4:-f16}
mirelc=${MIRELC:-build/release/tools/mirelc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
layers=${2:-$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['num_hidden_layers'])" "$config")}
python3 - "$config" "$work/one.json" <<'PY'
import json, sys
model = json.load(open(sys.argv[1]))
model["num_hidden_layers"] = 1
json.dump(model, open(sys.argv[2], "w"))
PY
python3 - "$config" "$work/all.json" "$layers" <<'PY'
import json, sys
model = json.load(open(sys.argv[1]))
model["num_hidden_layers"] = int(sys.argv[3])
json.dump(model, open(sys.argv[2], "w"))
PY

# Prints "seconds kilobytes" of one run.
measure() {
  local model=$1 threads=$2
  /usr/bin/time -f "%e %M" -o "$work/time" bash scripts/tuned-heap.sh "$mirelc" model "$model" \
    --sequence "$sequence" --data-type "$data_type" --threads "$threads" --out "$work/out" \
    --quiet >"$work/log" 2>&1 || { cat "$work/log" >&2; return 1; }
  cat "$work/time"
}

printf '%-8s %-8s %10s %12s %10s %10s\n' layers threads wall_s peak_MB wall_x peak_x
for threads in ${THREADS:-1 2}; do
  read -r one_s one_kb < <(measure "$work/one.json" "$threads")
  read -r all_s all_kb < <(measure "$work/all.json" "$threads")
  for row in "1 $one_s $one_kb" "$layers $all_s $all_kb"; do
    read -r n s kb <<<"$row"
    awk -v n="$n" -v t="$threads" -v s="$s" -v kb="$kb" -v s1="$one_s" -v kb1="$one_kb" \
      'BEGIN { printf "%-8s %-8s %10.2f %12.1f %10.2f %10.2f\n", n, t, s, kb / 1024, s / s1, kb / kb1 }'
  done
done
