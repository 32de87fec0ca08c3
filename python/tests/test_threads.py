"""Python threads compile at once (the calls release the interpreter lock) with the results of
sequential runs."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import mirel
from conftest import LAYER_TYPES, small_config


def columns(records):
    """The bytes of each field (views of library records have padding of undefined content)."""
    return [records[name].tobytes() for name in records.dtype.names]


def compile_layer(config):
    layer = mirel.plan_encoder_layer(config)
    lowered = mirel.run_back_end(layer.schedule)
    return (
        layer.steps,
        columns(layer.schedule.allocations()),
        columns(layer.schedule.transfers()),
        columns(lowered.programs.steps()),
        columns(lowered.exchanges.costs()),
        columns(lowered.memory),
    )


def test_thread_pool_results_equal_sequential_runs():
    configs = [small_config(data_type) for data_type in LAYER_TYPES.values()]
    configs += [small_config(sequence=96), small_config(tile_count=24, heads=4)]
    sequential = [compile_layer(config) for config in configs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(compile_layer, configs + configs))
    assert threaded == sequential + sequential


def test_threads_read_a_schedule_while_one_appends_to_it():
    config = small_config()
    first = mirel.plan_encoder_layer(config)
    schedule = first.schedule
    before = len(schedule.allocations())

    def read(_):
        return len(schedule.allocations()), mirel.run_back_end(schedule).programs.step_count

    with ThreadPoolExecutor(max_workers=4) as pool:
        reads = [pool.submit(read, i) for i in range(3)]
        second = pool.submit(mirel.append_encoder_layer, schedule, first.output, config)
        reads += [pool.submit(read, i) for i in range(3)]
        second = second.result()
        seen = {future.result() for future in reads}
    after = len(schedule.allocations())
    # Every read saw the schedule whole, before or after the append.
    assert {count for count, _ in seen} <= {before, after} and after > before
    assert second.phases[1] == schedule.phase_count
    assert np.array_equal(mirel.verify_memory(schedule), mirel.run_back_end(schedule).memory)


def test_other_threads_run_while_the_back_end_works():
    # Stages of some 30 ms each; the main thread must run inside one of them, between the
    # observer's start and finish calls of a stage, which a call holding the lock rules out.
    layer = mirel.plan_encoder_layer(
        mirel.EncoderLayerConfig(sequence=512, hidden=512, heads=8, feed_forward=2048, tile_count=128)
    )
    for _ in range(5):
        events, stamps, done = [], [], threading.Event()

        def back_end():
            mirel.run_back_end(
                layer.schedule,
                observer=lambda stage, finished: events.append(time.perf_counter()),
            )
            done.set()

        thread = threading.Thread(target=back_end)
        thread.start()
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)
        thread.join()
        stages = list(zip(events[0::2], events[1::2]))
        assert len(stages) == 4
        if any(start < stamp < end for start, end in stages for stamp in stamps):
            return
    pytest.fail("no other thread ran during any stage of the back end")
