"""The sweep example: the same summaries sequentially, on a local process pool and on a Dask
cluster of two worker processes."""

import io
import os
import sys

import pytest

from conftest import SMALL_LAYER


# Worker processes import the example by name, as the test does.
EXAMPLES = os.path.join(os.environ["MIREL_SOURCE_DIR"], "examples")
os.environ["PYTHONPATH"] = os.pathsep.join(
    [EXAMPLES] + [path for path in [os.environ.get("PYTHONPATH")] if path]
)
sys.path.insert(0, EXAMPLES)

import sweep  # noqa: E402
MODEL = {key: value for key, value in SMALL_LAYER.items() if key != "sequence"}
CONFIGS = sweep.configurations(MODEL, [48, 96], ["f16", "f16-f8-weights", "f8-f143"])


@pytest.fixture(scope="module")
def sequential():
    return [sweep.summarize(config) for config in CONFIGS]


def test_process_pool_equals_sequential(sequential):
    assert sweep.sweep(CONFIGS, workers=2) == sequential
    assert [(row["data_type"], row["sequence"]) for row in sequential] == [
        (data_type, sequence) for data_type in ("F16", "F16F8Weights", "F8F143") for sequence in (48, 96)
    ]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_dask_cluster_of_two_processes_equals_sequential(sequential):
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
    ) as cluster:
        assert sweep.sweep(CONFIGS, scheduler=cluster.scheduler_address) == sequential


def test_table_lists_every_configuration_and_each_rejection(sequential):
    rejected = sweep.summarize(sweep.configurations(MODEL, [4096], ["f16"])[0])
    assert rejected["sequence"] == 4096 and rejected["error"].startswith("SRAM allocation failed")
    out = io.StringIO()
    sweep.print_table(sequential + [rejected], out)
    lines = out.getvalue().splitlines()
    assert len(lines) == 2 + len(CONFIGS)
    assert lines[1].split()[:4] == [
        "F16", "48", str(sequential[0]["estimated_exchange_cycles"]), str(sequential[0]["peak_sram_bytes"])
    ]
    assert lines[-1].split()[:2] == ["F16", "4096"] and rejected["error"] in lines[-1]
