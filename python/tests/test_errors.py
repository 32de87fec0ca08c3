"""Library errors raise mirel.CompileError; usage errors raise TypeError or ValueError."""

import pickle

import numpy as np
import pytest

import mirel
from conftest import small_config

NO_ARENAS = mirel.MemoryPolicy(resident=[], transient=[])


@pytest.mark.parametrize(
    "config, variant, message",
    [
        (small_config(heads=3), "Graph",
             "encoder layer configuration: heads 3 does not divide hidden 128"),
        (small_config(hidden=96), "Graph",
             "encoder layer configuration: hidden 96 is not a non-zero multiple of 64"),
        (small_config(tile_count=1), "Graph",
             "encoder layer configuration: tile_count 1 must be at least 2"),
        (small_config(memory=NO_ARENAS), "Memory", "invalid tile-memory policy"),
    ],
)
def test_invalid_configurations_raise_compile_error(config, variant, message):
    for call in (mirel.validate, mirel.plan_encoder_layer):
        with pytest.raises(mirel.CompileError) as raised:
            call(config)
        assert raised.value.variant == variant
        assert raised.value.message.startswith(message)
        assert message in str(raised.value) and raised.value.debug.startswith(variant + "(")
        # Errors travel back from worker processes whole.
        copy = pickle.loads(pickle.dumps(raised.value))
        assert (type(copy), copy.variant, copy.message, str(copy)) == (
            mirel.CompileError, variant, raised.value.message, str(raised.value))


def test_a_layer_too_large_for_its_tiles_names_the_step():
    with pytest.raises(mirel.CompileError) as raised:
        mirel.plan_encoder_layer(small_config(sequence=4096, tile_count=2))
    assert raised.value.variant == "Memory"
    assert raised.value.message.startswith('encoder layer step "')


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: small_config(sequence=70000), ValueError, "sequence must be in 0..65535, got 70000"),
        (lambda: small_config(batch=-1), ValueError, "batch must be in 0..65535, got -1"),
        (lambda: small_config(hidden="128"), TypeError, "hidden must be an int, not str"),
        (lambda: small_config(heads=2.0), TypeError, "heads must be an int, not float"),
        (lambda: small_config(tile_count=True), TypeError, "tile_count must be an int, not bool"),
        (lambda: small_config(heads=np.float64(2)), TypeError, "heads must be an int, not float64"),
        (lambda: small_config(sequence=np.int64(-48)), ValueError, "sequence must be in 0..65535, got -48"),
        (lambda: small_config(epsilon_bits=1 << 32), ValueError, "epsilon_bits must be in 0..4294967295"),
        (lambda: mirel.GemmDataType.f16_f8_weights(scale=128), ValueError, "scale must be in -128..127"),
        (lambda: mirel.GemmDataType.f8_f143(input_scale=0, weight_scale=-129), ValueError, "weight_scale"),
        (lambda: mirel.MemoryArena(base=-1, limit=4), ValueError, "base must be in 0..4294967295"),
        (lambda: setattr(small_config(), "feed_forward", 1 << 16), ValueError, "feed_forward must be in"),
        (lambda: mirel.EncoderConfig(sequence=None), TypeError, "sequence must be an int, not NoneType"),
        (lambda: mirel.plan_encoder_layer("layer"), TypeError, "config"),
        (lambda: mirel.EncoderLayerConfig(512), TypeError, ""),
    ],
)
def test_usage_errors_name_the_argument(make, error, text):
    with pytest.raises(error) as raised:
        make()
    assert text in str(raised.value)


def test_append_rejects_an_input_that_is_not_row_shards():
    layer = mirel.plan_encoder_layer(small_config())
    for bad in ([1, 2, 3], layer.schedule.transfers(), np.zeros(3)):
        with pytest.raises(TypeError, match="input must be a one-dimensional array of row shards"):
            mirel.append_encoder_layer(layer.schedule, bad, small_config())


def test_configurations_read_back_from_repr_and_pickle():
    configs = [
        mirel.EncoderLayerConfig(),
        small_config(mirel.GemmDataType.f8_f143(input_scale=-4, weight_scale=-7), batch=2),
        small_config(
            mirel.GemmDataType.f16_f8_weights(scale=-3),
            memory=mirel.MemoryPolicy.contiguous(base=0x58000, limit=0x80000),
        ),
    ]
    namespace = vars(mirel)
    for config in configs:
        assert eval(repr(config), namespace) == config
        assert pickle.loads(pickle.dumps(config)) == config
    assert repr(configs[0]).startswith(
        "EncoderLayerConfig(batch=1, sequence=512, hidden=1024, heads=16, feed_forward=4096, "
        "tile_count=1472, data_type=GemmDataType.f16(), epsilon_bits=0x3727c5ac, "
        "memory=MemoryPolicy(resident=[MemoryArena(base=0x88000, limit=0xe8000, "
        "placement=MemoryPlacement.High)"
    )
    assert configs[0].memory == mirel.MemoryPolicy.encoder_layer()
    # NumPy integers are integers.
    assert small_config(sequence=np.uint16(48), tile_count=np.int64(16)) == small_config()
    assert configs[0] != configs[1]
