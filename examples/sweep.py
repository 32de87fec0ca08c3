#!/usr/bin/env python3
"""Sweeps sequence lengths and GEMM data types for one encoder-layer configuration.

Each configuration is planned, validated, verified and lowered; only its summary (estimated
exchange cycles, peak SRAM per tile and a few counts) comes back. The configurations run as
tasks on a Dask cluster when --scheduler gives its address, else on a local pool of processes.
The result is plotted against sequence length with matplotlib when it is installed (--plot FILE,
default sweep.png), and printed as a table otherwise or with --table. A configuration the
library rejects shows its error in the table; the exit status is then 1.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/sweep.py \
        --sequences 128,256,512 --data-types f16,f8-f143 --tiles 1472
"""

from __future__ import annotations

import argparse
import json
import sys
from concurrent.futures import ProcessPoolExecutor

import mirel

# Summary fields that come back from each task.
FIELDS = ("sequence", "data_type", "estimated_exchange_cycles", "peak_sram_bytes", "peak_step",
          "phases", "transfers", "commands", "allocations")


def summarize(config: mirel.EncoderLayerConfig) -> dict:
    """Compiles one layer and keeps only its summary: the schedule never leaves the worker.
    A configuration the library rejects (for example one that does not fit the tiles) gives
    its sequence, data type and `error` (the message) instead."""
    try:
        summary = mirel.layer_summary(config)
    except mirel.CompileError as error:
        return {"sequence": config.sequence, "data_type": config.data_type.name,
                "error": str(error)}
    return {field: summary[field] for field in FIELDS} | {"error": None}


def configurations(model: dict, sequences: list[int], data_types: list[str]) -> list:
    """One layer configuration per (data type, sequence length), data type major."""
    return [
        mirel.EncoderLayerConfig(**model, sequence=sequence, data_type=mirel.DATA_TYPES[name])
        for name in data_types
        for sequence in sequences
    ]


def sweep(configs: list, scheduler: str | None = None, workers: int | None = None) -> list[dict]:
    """The summaries of `configs` in their order, computed on the Dask scheduler at
    `scheduler` or on a local process pool of `workers` processes."""
    if scheduler is not None:
        from dask.distributed import Client

        with Client(scheduler) as client:
            return client.gather(client.map(summarize, configs, pure=False))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(summarize, configs))


def model_from(path: str | None, args: argparse.Namespace) -> dict:
    """Layer dimensions from a model configuration file in the field names model repositories
    use, or from the command line."""
    model = dict(batch=args.batch, hidden=args.hidden, heads=args.heads,
                 feed_forward=args.feed_forward, tile_count=args.tiles)
    if path is not None:
        with open(path, encoding="utf-8") as file:
            fields = json.load(file)
        model.update(hidden=fields["hidden_size"], heads=fields["num_attention_heads"],
                     feed_forward=fields["intermediate_size"])
    return model


def print_table(summaries: list[dict], out=sys.stdout) -> None:
    print(f"{'data type':<14}{'sequence':>9}{'exchange cycles':>17}{'peak SRAM/tile':>16}"
          f"{'peak step':>11}{'phases':>8}{'transfers':>11}", file=out)
    for row in summaries:
        if row["error"] is not None:
            print(f"{row['data_type']:<14}{row['sequence']:>9}  {row['error']}", file=out)
            continue
        print(f"{row['data_type']:<14}{row['sequence']:>9}{row['estimated_exchange_cycles']:>17}"
              f"{row['peak_sram_bytes']:>16}{row['peak_step']:>11}{row['phases']:>8}"
              f"{row['transfers']:>11}", file=out)


def plot(summaries: list[dict], path: str) -> bool:
    """Plots both figures against sequence length; False when matplotlib is not installed."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, (cycles, sram) = plt.subplots(1, 2, figsize=(11, 4.5))
    for data_type in dict.fromkeys(row["data_type"] for row in summaries):
        rows = [row for row in summaries if row["data_type"] == data_type and not row["error"]]
        sequences = [row["sequence"] for row in rows]
        cycles.plot(sequences, [row["estimated_exchange_cycles"] for row in rows], "o-",
                    label=data_type)
        sram.plot(sequences, [row["peak_sram_bytes"] / 1024 for row in rows], "o-",
                  label=data_type)
    cycles.set(xlabel="sequence length", ylabel="estimated exchange cycles", title="Exchange")
    sram.set(xlabel="sequence length", ylabel="peak SRAM per tile (KiB)", title="Memory")
    sequences = sorted({row["sequence"] for row in summaries})
    for axes in (cycles, sram):
        axes.set_xscale("log", base=2)
        axes.set_xticks(sequences, [str(sequence) for sequence in sequences])
        axes.legend()
        axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", help="model configuration JSON (hidden_size, "
                        "num_attention_heads, intermediate_size)")
    parser.add_argument("--sequences", default="128,256,512,1024,2048",
                        help="comma-separated sequence lengths")
    parser.add_argument("--data-types", default="f16,f16-f8-weights,f8-f143",
                        help="comma-separated: " + ", ".join(mirel.DATA_TYPES))
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--hidden", type=int, default=1024)
    parser.add_argument("--heads", type=int, default=16)
    parser.add_argument("--feed-forward", type=int, default=4096)
    parser.add_argument("--tiles", type=int, default=1472)
    parser.add_argument("--scheduler", help="address of a Dask scheduler to run the tasks on")
    parser.add_argument("--workers", type=int, help="local processes (default: the cores)")
    parser.add_argument("--plot", default="sweep.png", help="where to save the plot")
    parser.add_argument("--table", action="store_true", help="print the table, do not plot")
    args = parser.parse_args(argv)

    data_types = args.data_types.split(",")
    for name in data_types:
        if name not in mirel.DATA_TYPES:
            parser.error(f"unknown data type {name}; choose from {', '.join(mirel.DATA_TYPES)}")
    try:
        sequences = [int(text) for text in args.sequences.split(",")]
        configs = configurations(model_from(args.model, args), sequences, data_types)
    except (ValueError, TypeError, KeyError) as error:
        parser.error(str(error))
    summaries = sweep(configs, args.scheduler, args.workers)
    if args.table or not plot(summaries, args.plot):
        print_table(summaries)
    else:
        print(f"sweep.py: wrote {args.plot}")
        for row in summaries:
            if row["error"] is not None:
                print(f"sweep.py: {row['data_type']} sequence {row['sequence']}: {row['error']}",
                      file=sys.stderr)
    return 1 if any(row["error"] for row in summaries) else 0


if __name__ == "__main__":
    sys.exit(main())
