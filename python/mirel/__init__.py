"""Plan, check and lower transformer-encoder work for the vantor card from Python.

Configurations are Python classes with keyword construction; schedules and lowered programs
stay C++ objects, whose records are read as NumPy structured arrays. Library errors raise
:class:`CompileError`; the long calls release the interpreter lock.
"""

from __future__ import annotations

import numpy as np

from mirel._mirel import (
    CompileError,
    CompilerOptions,
    EncoderConfig,
    EncoderLayer,
    EncoderLayerConfig,
    EncoderLayerStep,
    GemmDataType,
    LoweredExchanges,
    LoweredSchedule,
    MemoryArena,
    MemoryPlacement,
    MemoryPolicy,
    ResidentTileAssignment,
    Schedule,
    TilePrograms,
    append_encoder_layer,
    compile_encoder,
    encoder_layer_row_grid,
    lower_exchanges,
    lower_tile_programs,
    plan_encoder_layer,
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
    "LIVE_FOREVER",
    "LoweredExchanges",
    "LoweredSchedule",
    "MemoryArena",
    "MemoryPlacement",
    "MemoryPolicy",
    "NONE",
    "PROGRAM_STEP_KINDS",
    "ResidentTileAssignment",
    "Schedule",
    "TilePrograms",
    "append_encoder_layer",
    "compile_encoder",
    "encoder_layer_row_grid",
    "layer_summary",
    "lower_exchanges",
    "lower_tile_programs",
    "plan_encoder_layer",
    "run_back_end",
    "step_exchange_cycles",
    "validate",
    "verify_memory",
]
