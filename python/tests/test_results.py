"""The module's results equal the figures C++ computes from the library's results."""

import numpy as np
import pytest

import mirel
from conftest import LAYER_TYPES, small_config


def digest(column):
    """Sum over rows of (position + 1) x value, modulo 2^64, as the reference computes it."""
    values = np.asarray(column).astype(np.uint64)
    positions = np.arange(1, len(values) + 1, dtype=np.uint64)
    return int((positions * values).sum(dtype=np.uint64))


def figures(schedule, lowered):
    """The reference's figures, computed from the module's arrays."""
    allocations = schedule.allocations()
    transfers = schedule.transfers()
    phases = schedule.phases()
    memory = lowered.memory
    costs = lowered.exchanges.costs()
    steps = lowered.programs.steps()
    groups = lowered.exchanges.groups()
    return {
        "phases": len(phases),
        "commands": int(phases["commands"].sum()),
        "allocations": len(allocations),
        "transfers": len(transfers),
        "allocation_digests": [
            digest(allocations[name])
            for name in ("tensor", "tile", "address", "size", "live_from", "live_until", "kind",
                         "alias_source", "staging_phase")
        ],
        "transfer_digests": [
            digest(transfers[name])
            for name in ("phase", "source_tile", "destination_tile", "bytes", "tensor")
        ]
        + [digest(transfers["staging_address"] + (transfers["has_staging_address"].astype(np.uint64) << np.uint64(32)))],
        "bytes_read": int(memory["bytes_read"].sum()),
        "bytes_written": int(memory["bytes_written"].sum()),
        "peak_live_bytes": int(memory["peak_live_bytes"].max()),
        "exchange_cycles": lowered.exchanges.estimated_cycles,
        "payload_words": int(costs["payload_words"].sum()),
        "program_steps": len(steps),
        "program_digests": [
            digest(steps[name])
            for name in ("tile", "kind", "phase", "output_address", "row_words", "op", "epoch",
                         "output", "input_count")
        ],
        "groups": len(groups),
        "group_digests": [
            digest(groups[name])
            for name in ("phase", "source_tile", "destinations", "first_destination", "bytes",
                         "tensor")
        ],
    }


def test_encoder_example_equals_cpp(reference):
    schedule = mirel.compile_encoder(mirel.EncoderConfig(), mirel.CompilerOptions())
    assert figures(schedule, mirel.run_back_end(schedule)) == reference["encoder"]


@pytest.mark.parametrize("case", sorted(LAYER_TYPES))
def test_layer_of_each_data_type_equals_cpp(reference, case):
    layer = mirel.plan_encoder_layer(small_config(LAYER_TYPES[case]))
    lowered = mirel.run_back_end(layer.schedule)
    expected = dict(reference[case])
    expected_steps = expected.pop("steps")
    assert layer.peak_sram_bytes == expected.pop("peak_sram_bytes")
    assert figures(layer.schedule, lowered) == expected
    assert [
        [s.name, *s.phases, s.transfers, s.commands, s.peak_sram_bytes, s.peak_tile]
        for s in layer.steps
    ] == expected_steps
    # The separate calls agree with the back end's.
    mirel.validate(layer.schedule)
    assert np.array_equal(mirel.verify_memory(layer.schedule), lowered.memory)
    exchanges = mirel.lower_exchanges(layer.schedule)
    assert np.array_equal(exchanges.costs(), lowered.exchanges.costs())
    assert np.array_equal(exchanges.groups(), lowered.exchanges.groups())
    assert np.array_equal(mirel.lower_tile_programs(layer.schedule).steps(), lowered.programs.steps())


def test_arrays_describe_the_records_of_their_kind():
    layer = mirel.plan_encoder_layer(small_config())
    allocations = layer.schedule.allocations()
    alias = allocations["kind"] == mirel.ALLOCATION_KINDS.index("HomeAlias")
    staging = allocations["kind"] == mirel.ALLOCATION_KINDS.index("ExchangeStaging")
    assert alias.any() and staging.any()
    assert (allocations["alias_source"][~alias] == mirel.NONE).all()
    assert (allocations["alias_source"][alias] != mirel.NONE).all()
    assert (allocations["staging_phase"][staging] < layer.schedule.phase_count).all()
    # The layer's output stays live; the input row shards end inside the layer.
    output = np.isin(allocations["tensor"], layer.output["tensor"])
    assert (allocations["live_until"][output] == mirel.LIVE_FOREVER).all()
    transfers = layer.schedule.transfers()
    assert (layer.schedule.phases()["kind"][transfers["phase"]] == 0).all()
    assert (transfers["source_tile"] != transfers["destination_tile"]).all()
    steps = mirel.lower_tile_programs(layer.schedule).steps()
    exchange = steps["kind"] == mirel.PROGRAM_STEP_KINDS.index("Exchange")
    assert (steps["row_words"][exchange] > 0).all() and (steps["op"][exchange] == mirel.NONE).all()
    assert (np.diff(steps["tile"].astype(np.int64)) >= 0).all()


def test_appended_layers_chain_in_one_schedule():
    config = small_config()
    first = mirel.plan_encoder_layer(config)
    second = mirel.append_encoder_layer(first.schedule, first.output, config)
    assert second.schedule is first.schedule
    assert second.phases[0] == first.phases[1] == second.steps[0].phases[0]
    assert second.phases[1] == first.schedule.phase_count
    assert np.array_equal(second.input, first.output)
    assert [s.name for s in second.steps] == [s.name for s in first.steps]
    mirel.run_back_end(first.schedule)
    # A failing append leaves the schedule as it was.
    phases, allocations = first.schedule.phase_count, first.schedule.allocation_count
    with pytest.raises(mirel.CompileError):
        mirel.append_encoder_layer(first.schedule, second.output, small_config(heads=3))
    assert (first.schedule.phase_count, first.schedule.allocation_count) == (phases, allocations)


def test_back_end_reports_its_stages_in_order():
    layer = mirel.plan_encoder_layer(small_config())
    events = []
    mirel.run_back_end(layer.schedule, observer=lambda stage, finished: events.append((stage, finished)))
    stages = ["validating", "verifying", "lowering exchanges", "lowering tile programs"]
    assert events == [(stage, finished) for stage in stages for finished in (False, True)]


def test_layer_summary_reads_the_layer():
    summary = mirel.layer_summary(small_config())
    assert summary["peak_sram_bytes"] == max(s["peak_sram_bytes"] for s in summary["steps"])
    assert summary["estimated_exchange_cycles"] == sum(
        s["estimated_exchange_cycles"] for s in summary["steps"]
    ) > 0
    assert summary["transfers"] == sum(s["transfers"] for s in summary["steps"])
    assert summary["data_type"] == "F16"


def test_views_read_the_lowered_records_and_keep_them_alive():
    layer = mirel.plan_encoder_layer(small_config())
    lowered = mirel.run_back_end(layer.schedule)
    steps = lowered.programs.steps()
    exchange_steps = steps[steps["kind"] == mirel.PROGRAM_STEP_KINDS.index("Exchange")]
    exchanges = lowered.exchanges
    memory = lowered.memory
    programs = {
        (int(step["phase"]), int(step["tile"])): exchanges.program(phase=step["phase"], tile=step["tile"])
        for step in exchange_steps[:200]
    }
    del lowered, exchanges
    assert not memory.flags.writeable and not memory.flags.owndata
    assert list(memory["tile"]) == list(range(16))
    inactive = [0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0]
    for (phase, tile), words in programs.items():
        assert words.dtype == np.uint32 and not words.flags.writeable
        assert len(words) == steps["row_words"][(steps["tile"] == tile) & (steps["phase"] == phase)][0]
        assert words[-1] == 0x43A00000 or list(words) == inactive
    with pytest.raises(ValueError, match="phase 1 is not an exchange phase"):
        mirel.lower_exchanges(layer.schedule).program(phase=1, tile=0)
