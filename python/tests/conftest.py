import json
import os
import subprocess

import mirel
import pytest

# The small layer of the unit tests: few tiles, every step planned.
SMALL_LAYER = dict(sequence=48, hidden=128, heads=2, feed_forward=256, tile_count=16)

# Data types of the C++ reference figures, by case name.
LAYER_TYPES = {
    "f16": mirel.GemmDataType.f16(),
    "f16_f8_weights": mirel.GemmDataType.f16_f8_weights(scale=-3),
    "f8_f143": mirel.GemmDataType.f8_f143(input_scale=-4, weight_scale=-7),
}


def small_config(data_type=mirel.GemmDataType.f16(), **changes):
    return mirel.EncoderLayerConfig(**{**SMALL_LAYER, "data_type": data_type, **changes})


@pytest.fixture(scope="session")
def reference():
    """Figures the C++ reference program computes from the library's own results."""
    output = subprocess.run(
        [os.environ["MIREL_REFERENCE"]], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(output)
