"""Plan, check and lower transformer-encoder work for the vantor card from Python.

Configurations are Python classes with keyword construction; schedules and lowered programs
stay C++ objects, whose records are read as NumPy structured arrays. Whole models compile layer
by layer from a model repository's configuration (compile_model), into a program image that
read_image reads back. Library errors raise
:class:`CompileError`; the long calls release the interpreter lock.
"""

from __future__ import annotations

import json
import numbers
import operator
import os
from typing import Callable

import numpy as np

from mirel import _mirel
from mirel._mirel import (
    CompileError,
    CompilerOptions,
    EncoderConfig,
    EncoderLayer,
    EncoderLayerConfig,
    EncoderLayerStep,
    GemmDataType,
    ImageSegment,
    ImageSegmentSummary,
    LoweredExchanges,
    LoweredSchedule,
    MemoryArena,
    MemoryPlacement,
    MemoryPolicy,
    ModelLayerSummary,
    ModelResult,
    ProgramImage,
    ResidentTileAssignment,
    Schedule,
    TilePrograms,
    append_encoder_layer,
    compile_encoder,
    encoder_layer_row_grid,
    lower_exchanges,
    lower_tile_programs,
    plan_encoder_layer,
    read_image,
    run_back_end,
    validate,
    verify_memory,
)

#: The value of an array field that the record's kind does not have.
NONE = np.iinfo(np.uint64).max
#: `live_until` of storage that never ends.
LIVE_FOREVER = NONE
#: Names of the `kind` codes of `Schedule.allocations()`.
ALLOCATION_KINDS = ("Home", "HomeAlias", "ExchangeStaging")
#: Names of the `kind` codes of `TilePrograms.steps()`.
PROGRAM_STEP_KINDS = ("Exchange", "Compute", "IdleCompute")

#: The data types a layer's GEMMs take by name, as the command-line tool names them.
DATA_TYPES = {
    "f16": GemmDataType.f16(),
    "f16-f8-weights": GemmDataType.f16_f8_weights(scale=0),
    "f8-f143": GemmDataType.f8_f143(input_scale=0, weight_scale=0),
}


def step_exchange_cycles(layer: EncoderLayer, lowered: LoweredSchedule) -> list[int]:
    """Estimated exchange cycles of each step of `layer`, from the lowered schedule."""
    costs = lowered.exchanges.costs()
    cumulative = np.concatenate(([0], np.cumsum(costs["estimated_cycles"], dtype=np.uint64)))
    result = []
    for step in layer.steps:
        begin, end = np.searchsorted(costs["phase"], step.phases)
        result.append(int(cumulative[end] - cumulative[begin]))
    return result


def layer_summary(config: EncoderLayerConfig) -> dict:
    """Plans one layer, runs the back end and returns its summary as plain values.

    Keys: the configuration's dimensions, ``data_type`` (its name), ``phases``,
    ``exchange_phases``, ``transfers``, ``commands``, ``allocations``,
    ``estimated_exchange_cycles``, ``peak_sram_bytes`` (per tile, the largest step's),
    ``peak_step`` (its name) and ``steps`` (one dict per step, with its exchange cycles).
    """
    layer = plan_encoder_layer(config)
    lowered = run_back_end(layer.schedule)
    phases = layer.schedule.phases()
    exchange = phases["kind"] == 0
    step_cycles = step_exchange_cycles(layer, lowered)
    steps = [
        {
            "name": step.name,
            "phases": step.phases,
            "transfers": step.transfers,
            "commands": step.commands,
            "peak_sram_bytes": step.peak_sram_bytes,
            "peak_tile": step.peak_tile,
            "estimated_exchange_cycles": cycles,
        }
        for step, cycles in zip(layer.steps, step_cycles)
    ]
    return {
        "batch": config.batch,
        "sequence": config.sequence,
        "hidden": config.hidden,
        "heads": config.heads,
        "feed_forward": config.feed_forward,
        "tile_count": config.tile_count,
        "data_type": config.data_type.name,
        "phases": int(len(phases)),
        "exchange_phases": int(exchange.sum()),
        "transfers": int(phases["transfers"].sum()),
        "commands": int(phases["commands"].sum()),
        "allocations": layer.schedule.allocation_count,
        "estimated_exchange_cycles": lowered.exchanges.estimated_cycles,
        "peak_sram_bytes": layer.peak_sram_bytes,
        "peak_step": layer.steps[layer.peak_step].name,
        "steps": steps,
    }


def _json_number(value):
    """NumPy integers and floats in a configuration dict, as JSON numbers."""
    if hasattr(value, "__index__"):
        return operator.index(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"a value of type {type(value).__name__} is not a JSON value")


def _model_config_text(config) -> tuple[str, str]:
    """The JSON text of a model configuration (a path or a dict) and where it came from."""
    if isinstance(config, dict):
        try:
            return json.dumps(config, allow_nan=False, default=_json_number), "config"
        except (TypeError, ValueError) as error:
            raise ValueError(f"config: {error}") from None
    if isinstance(config, (str, os.PathLike)):
        path = os.fspath(config)
        with open(path, encoding="utf-8") as file:
            return file.read(), os.fsdecode(path)
    raise TypeError(
        f"config must be a path or a dict, not {type(config).__name__}"
    )


def _data_type_argument(data_type) -> tuple[GemmDataType, str]:
    """The data type and the name a program image records for it: its DATA_TYPES name, or its
    repr when it has none (a scale other than 0)."""
    if isinstance(data_type, str):
        if data_type not in DATA_TYPES:
            raise ValueError(
                f"data_type must be one of {', '.join(DATA_TYPES)}, got {data_type!r}"
            )
        return DATA_TYPES[data_type], data_type
    if isinstance(data_type, GemmDataType):
        names = [name for name, value in DATA_TYPES.items() if value == data_type]
        return data_type, names[0] if names else repr(data_type)
    raise TypeError(
        f"data_type must be a str or a GemmDataType, not {type(data_type).__name__}"
    )


def compile_model(
    config,
    *,
    sequence: int = 512,
    batch: int = 1,
    data_type="f16",
    tiles: int = 1472,
    image=None,
    observer: Callable[[int, str, bool], object] | None = None,
) -> ModelResult:
    """Compiles a whole encoder model layer by layer and returns per-layer summaries and totals.

    `config` is a model configuration as model repositories ship it: a path to its JSON file or
    a dict, read for hidden_size, num_attention_heads, intermediate_size and num_hidden_layers
    (required), layer_norm_eps and hidden_act ("gelu") when present; other fields are ignored. A
    missing field or one the card cannot honour raises ValueError naming it. `data_type` is a
    name of DATA_TYPES or a GemmDataType. Each layer is planned, validated, verified and lowered
    with the state the earlier layers left, then dropped, with the interpreter lock released.
    With `image` (a path), the program image is written there with Zstandard-compressed sections,
    one segment per layer ("layer 1", ...), under a temporary name in the same directory that is
    renamed into place only when complete. `observer(layer, stage, finished)` is called as each
    layer's planning ("planning") and back-end stages start and end. Library errors raise
    CompileError, with the failing layer named in the message.
    """
    text, source = _model_config_text(config)
    gemm_type, name = _data_type_argument(data_type)
    return _mirel._compile_model(
        text,
        source,
        sequence=sequence,
        batch=batch,
        data_type=gemm_type,
        data_type_name=name,
        tiles=tiles,
        image=None if image is None else os.fspath(image),
        observer=observer,
    )


__all__ = [
    "ALLOCATION_KINDS",
    "CompileError",
    "CompilerOptions",
    "DATA_TYPES",
    "EncoderConfig",
    "EncoderLayer",
    "EncoderLayerConfig",
    "EncoderLayerStep",
    "GemmDataType",
    "ImageSegment",
    "ImageSegmentSummary",
    "LIVE_FOREVER",
    "LoweredExchanges",
    "LoweredSchedule",
    "MemoryArena",
    "MemoryPlacement",
    "MemoryPolicy",
    "ModelLayerSummary",
    "ModelResult",
    "NONE",
    "PROGRAM_STEP_KINDS",
    "ProgramImage",
    "ResidentTileAssignment",
    "Schedule",
    "TilePrograms",
    "append_encoder_layer",
    "compile_encoder",
    "compile_model",
    "encoder_layer_row_grid",
    "layer_summary",
    "lower_exchanges",
    "lower_tile_programs",
    "plan_encoder_layer",
    "read_image",
    "run_back_end",
    "step_exchange_cycles",
    "validate",
    "verify_memory",
]
