"""Whole models from a model repository's configuration, and the program images they write."""

import json
import os
import pathlib
import pickle
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import mirel
from conftest import LAYER_TYPES, SMALL_LAYER

# A small model in a model repository's field names, with fields the card ignores.
SMALL_MODEL = {
    "architectures": ["BertModel"],
    "hidden_size": 128,
    "num_attention_heads": 2,
    "intermediate_size": 256,
    "num_hidden_layers": 3,
    "layer_norm_eps": 1e-5,
    "hidden_act": "gelu",
    "vocab_size": 30522,
}
SHAPE = dict(sequence=48, tiles=16)


def layer_config(model=SMALL_MODEL, data_type=mirel.GemmDataType.f16(), sequence=48):
    return mirel.EncoderLayerConfig(
        **{**SMALL_LAYER, "sequence": sequence},
        data_type=data_type,
        epsilon_bits=int(np.float32(model["layer_norm_eps"]).view(np.uint32)),
    )


def planned_model(config, layers):
    """The model planned as one schedule through the module's layer calls, and lowered whole."""
    planned = [mirel.plan_encoder_layer(config)]
    for _ in range(layers - 1):
        planned.append(mirel.append_encoder_layer(planned[0].schedule, planned[-1].output, config))
    return planned, mirel.run_back_end(planned[0].schedule)


def in_phases(records, phases):
    return records[(records["phase"] >= phases[0]) & (records["phase"] < phases[1])]


def test_model_equals_its_layers_planned_and_lowered_as_one_schedule():
    result = mirel.compile_model(SMALL_MODEL, **SHAPE)
    planned, lowered = planned_model(layer_config(), 3)
    costs = lowered.exchanges.costs()
    assert result.config == layer_config() and result.layer_count == 3
    assert [summary.layer for summary in result.layers] == [0, 1, 2]
    for summary, layer in zip(result.layers, planned):
        assert summary.steps == layer.steps
        assert summary.phases == layer.phases
        assert (summary.peak_sram_bytes, summary.peak_step) == (layer.peak_sram_bytes,
                                                                layer.peak_step)
        assert summary.transfers == sum(step.transfers for step in layer.steps)
        assert summary.commands == sum(step.commands for step in layer.steps)
        layer_costs = in_phases(costs, layer.phases)
        assert summary.exchange_phase_count == len(layer_costs)
        assert summary.estimated_exchange_cycles == int(layer_costs["estimated_cycles"].sum()) > 0
    schedule = planned[0].schedule
    assert result.phase_count == schedule.phase_count == planned[-1].phases[1]
    assert result.exchange_phase_count == lowered.exchanges.phase_count
    assert result.estimated_exchange_cycles == lowered.exchanges.estimated_cycles
    assert result.transfers == len(schedule.transfers())
    assert result.commands == int(schedule.phases()["commands"].sum())
    assert result.peak_sram_bytes == max(layer.peak_sram_bytes for layer in planned)
    assert np.array_equal(result.memory, lowered.memory)
    assert result.image_bytes is None
    copy = pickle.loads(pickle.dumps(result))
    assert copy.layers == result.layers and np.array_equal(copy.memory, result.memory)


def test_a_path_reads_as_the_dict_and_defaults_apply(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(SMALL_MODEL))
    from_dict = mirel.compile_model(SMALL_MODEL, **SHAPE)
    for config in (path, str(path)):
        assert mirel.compile_model(config, **SHAPE).layers == from_dict.layers
    # NumPy numbers are numbers; the data type by name.
    model = {**SMALL_MODEL, "num_hidden_layers": np.int64(2), "layer_norm_eps": np.float32(1e-6)}
    result = mirel.compile_model(model, **SHAPE, data_type="f8-f143")
    assert result.config.epsilon_bits == int(np.float32(1e-6).view(np.uint32))
    assert result.config.data_type == mirel.DATA_TYPES["f8-f143"] and result.layer_count == 2
    # Without layer_norm_eps, the usual 1e-12 of BERT-style models, which the layer norm takes
    # as its smallest epsilon, 2^-30, with a warning.
    del model["layer_norm_eps"]
    with pytest.warns(UserWarning, match="layer_norm_eps 1e-12 is below the smallest epsilon"):
        result = mirel.compile_model(model, **SHAPE)
    assert result.config.epsilon_bits == int(np.float32(2.0**-30).view(np.uint32))
    # Too large an epsilon is the library's error.
    with pytest.raises(mirel.CompileError, match="epsilon 0.01 is outside"):
        mirel.compile_model({**model, "layer_norm_eps": 0.01}, **SHAPE)


def test_the_image_reads_back_as_the_lowered_model(tmp_path):
    path = tmp_path / "model.mimg"
    data_type = LAYER_TYPES["f16_f8_weights"]
    result = mirel.compile_model(SMALL_MODEL, **SHAPE, data_type=data_type, image=path)
    assert os.listdir(tmp_path) == ["model.mimg"]
    image = mirel.read_image(path)
    assert result.image_bytes == image.size == path.stat().st_size
    assert (image.version, image.tile_count, image.phase_count) == (2, 16, result.phase_count)
    assert list(image.configuration.items()) == [
        ("command", "model"), ("batch", "1"), ("sequence", "48"), ("hidden", "128"),
        ("heads", "2"), ("feed-forward", "256"), ("tiles", "16"),
        ("data-type", repr(data_type)), ("layers", "3"),
    ]
    planned, lowered = planned_model(layer_config(data_type=data_type), 3)
    steps = lowered.programs.steps()
    costs, groups = lowered.exchanges.costs(), lowered.exchanges.groups()
    segments = [image.segment(index) for index in range(3)]
    for index, (segment, summary) in enumerate(zip(image.segments, result.layers)):
        assert (segment.name, segment.first_phase, segment.phase_count, segment.tile_count,
                segment.exchange_phase_count) == (
            f"layer {index + 1}", summary.phases[0], summary.phases[1] - summary.phases[0], 16,
            summary.exchange_phase_count)
        assert np.array_equal(segments[index].exchanges.costs(), in_phases(costs, summary.phases))
        assert np.array_equal(segments[index].exchanges.groups(), in_phases(groups, summary.phases))
        for tile in (0, 7, 15):
            program = image.tile_program(index, tile)
            assert np.array_equal(program, in_phases(steps[steps["tile"] == tile], summary.phases))
        exchange = program[program["kind"] == mirel.PROGRAM_STEP_KINDS.index("Exchange")][0]
        phase = int(exchange["phase"])
        assert np.array_equal(segments[index].exchanges.program(phase, 15),
                              lowered.exchanges.program(phase, 15))
    # Joined tile by tile, the segments' programs are the whole schedule's.
    joined = np.concatenate([segment.programs.steps() for segment in segments])
    assert np.array_equal(joined[np.argsort(joined["tile"], kind="stable")], steps)
    assert sum(segment.step_count for segment in image.segments) == len(steps)


def test_the_image_equals_the_tools(tmp_path):
    (tmp_path / "config.json").write_text(json.dumps(SMALL_MODEL))
    subprocess.run(
        [os.environ["MIREL_MIRELC"], "model", "config.json", "--sequence", "48", "--tiles", "16",
         "--data-type", "f16-f8-weights", "--out", "out", "--quiet"],
        cwd=tmp_path, check=True, capture_output=True)
    mirel.compile_model(tmp_path / "config.json", **SHAPE, data_type="f16-f8-weights",
                        image=tmp_path / "model.mimg")
    assert (tmp_path / "model.mimg").read_bytes() == (tmp_path / "out/program.mimg").read_bytes()


@pytest.mark.parametrize(
    "change, message",
    [
        ({"hidden_size": None}, "config: hidden_size is missing"),
        ({"num_hidden_layers": None}, "config: num_hidden_layers is missing"),
        ({"hidden_act": "relu"},
         'config: hidden_act: "relu" is not supported: the card\'s feed-forward activation is '
         '"gelu"'),
        ({"num_attention_heads": 0}, "config: num_attention_heads: must be at least 1"),
        ({"intermediate_size": 1 << 16}, "config: intermediate_size: "),
        ({"layer_norm_eps": 1e-50},
         "config: layer_norm_eps: must be a positive number that single precision can hold"),
        ({"hidden_size": "128"}, "config: hidden_size: "),
        ({"layer_norm_eps": float("nan")}, "config: Out of range float values"),
    ],
)
def test_configuration_errors_name_the_field(change, message):
    model = {key: value for key, value in {**SMALL_MODEL, **change}.items() if value is not None}
    with pytest.raises(ValueError) as raised:
        mirel.compile_model(model, **SHAPE)
    assert str(raised.value).startswith(message)


def test_usage_and_library_errors(tmp_path):
    path = tmp_path / "config.json"
    path.write_text('{"hidden_size": 128}')
    with pytest.raises(ValueError, match=f"^{path}: num_attention_heads is missing"):
        mirel.compile_model(path)
    with pytest.raises(FileNotFoundError):
        mirel.compile_model(tmp_path / "absent.json")
    for call, error, text in [
        (lambda: mirel.compile_model(42), TypeError, "config must be a path or a dict, not int"),
        (lambda: mirel.compile_model(SMALL_MODEL, data_type="f64"), ValueError,
         "data_type must be one of f16, f16-f8-weights, f8-f143, got 'f64'"),
        (lambda: mirel.compile_model(SMALL_MODEL, sequence=1 << 16), ValueError,
         "sequence must be in 0..65535"),
        (lambda: mirel.compile_model(SMALL_MODEL, tiles="16"), TypeError,
         "tiles must be an int, not str"),
        (lambda: mirel.read_image(3), TypeError, "path must be a str or an os.PathLike, not int"),
    ]:
        with pytest.raises(error) as raised:
            call()
        assert text in str(raised.value)
    with pytest.raises(mirel.CompileError) as raised:
        mirel.compile_model({**SMALL_MODEL, "num_attention_heads": 3}, **SHAPE)
    assert raised.value.variant == "Graph"
    assert raised.value.message == "encoder layer configuration: heads 3 does not divide hidden 128"


def test_a_failing_model_names_its_layer_and_writes_no_image(tmp_path):
    image = tmp_path / "model.mimg"
    with pytest.raises(mirel.CompileError) as raised:
        mirel.compile_model(SMALL_MODEL, sequence=4096, tiles=2, image=image)
    assert raised.value.variant == "Memory"
    assert raised.value.message.startswith('encoder model layer 1 of 3: encoder layer step "')
    assert os.listdir(tmp_path) == []
    with pytest.raises(FileNotFoundError):
        mirel.compile_model(SMALL_MODEL, **SHAPE, image=tmp_path / "absent" / "model.mimg")
    # A complete image is replaced only by a complete one.
    mirel.compile_model(SMALL_MODEL, **SHAPE, image=image)
    before = image.read_bytes()
    with pytest.raises(mirel.CompileError):
        mirel.compile_model(SMALL_MODEL, sequence=4096, tiles=2, image=image)
    assert image.read_bytes() == before and os.listdir(tmp_path) == ["model.mimg"]


def test_damaged_images_and_positions_outside_them(tmp_path):
    path = tmp_path / "model.mimg"
    mirel.compile_model({**SMALL_MODEL, "num_hidden_layers": 1}, **SHAPE, image=path)
    image = mirel.read_image(path)
    for call, text in [
        (lambda: image.tile_program(1, 0), "segment 1 is not a segment of the image (it has 1)"),
        (lambda: image.tile_program(0, 16), "tile 16 is not a tile of segment 0 (it has 16 tiles)"),
        (lambda: image.segment(-1), "segment must be in 0.."),
    ]:
        with pytest.raises(ValueError) as raised:
            call()
        assert text in str(raised.value)
    data = bytearray(path.read_bytes())
    damaged = tmp_path / "damaged.mimg"
    for cut in (data[:10], data[:-1]):
        damaged.write_bytes(cut)
        with pytest.raises(mirel.CompileError) as raised:
            mirel.read_image(damaged)
        assert raised.value.variant == "Graph"
    # A flipped byte inside the first tile's section is found when that section is read.
    data[200] ^= 0xFF
    damaged.write_bytes(data)
    with pytest.raises(mirel.CompileError, match="CRC|crc|checksum"):
        reopened = mirel.read_image(damaged)
        for tile in range(16):
            reopened.tile_program(0, tile)
        reopened.segment(0)
    with pytest.raises(IsADirectoryError):
        mirel.read_image(tmp_path)


def test_observer_sees_each_layer_plan_then_check(tmp_path):
    events = []
    mirel.compile_model({**SMALL_MODEL, "num_hidden_layers": 2}, **SHAPE,
                        observer=lambda *event: events.append(event))
    stages = ["planning", "validating", "verifying", "lowering exchanges",
              "lowering tile programs"]
    assert events == [(layer, stage, finished) for layer in (0, 1) for stage in stages
                      for finished in (False, True)]

    # An observer that raises stops the model, and no image is left behind.
    def stop(layer, stage, finished):
        if (layer, stage) == (1, "verifying"):
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        mirel.compile_model(SMALL_MODEL, **SHAPE, image=tmp_path / "model.mimg", observer=stop)
    assert os.listdir(tmp_path) == []


def test_thread_pool_models_equal_sequential_runs(tmp_path):
    cases = [(name, sequence) for name in mirel.DATA_TYPES for sequence in (48, 96)]

    def run(case, directory):
        name, sequence = case
        path = directory / f"{name}-{sequence}.mimg"
        result = mirel.compile_model(SMALL_MODEL, sequence=sequence, tiles=16, data_type=name,
                                     image=path)
        memory = result.memory
        return result.layers, [memory[name].tobytes() for name in memory.dtype.names], \
            path.read_bytes()

    (tmp_path / "sequential").mkdir()
    (tmp_path / "threads").mkdir()
    sequential = [run(case, tmp_path / "sequential") for case in cases]
    with ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(run, cases, [tmp_path / "threads"] * len(cases)))
    assert threaded == sequential
    assert sorted(os.listdir(tmp_path / "threads")) == sorted(os.listdir(tmp_path / "sequential"))
