"""Calls from several threads at once: the interpreter is free while they
work, and each gives the map a call alone gives, whatever its thread count."""

import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import pelmora
from conftest import noisy_mask, same_bits, sample_mask

MASKS = [sample_mask(), (noisy_mask(), (1.5, 1.0, 1.0))]


def test_concurrent_calls_of_any_thread_count_give_the_maps_of_calls_alone():
    alone = [pelmora.distance_map(mask, spacing, threads=1) for mask, spacing in MASKS]
    cleaned_alone = [pelmora.clean_surface(mask)[0] for mask, _ in MASKS]
    counts = [None, 1, 2, None, 3, 1, 2, None]
    calls = [(i % len(MASKS), threads) for i, threads in enumerate(counts * 3)]

    def run(call):
        which, threads = call
        mask, spacing = MASKS[which]
        cleaned, _ = pelmora.clean_surface(mask, threads=threads)
        return pelmora.distance_map(mask, spacing, threads=threads), cleaned

    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(run, calls))
    for (which, _), (result, cleaned) in zip(calls, results):
        assert same_bits(result, alone[which])
        assert np.array_equal(cleaned, cleaned_alone[which])


def test_the_interpreter_runs_other_threads_while_a_call_works():
    z, y, x = np.ogrid[:160, :160, :160]
    ball = ((x - 80) ** 2 + (y - 80) ** 2 + (z - 80) ** 2 < 60**2).astype(np.uint8)
    inside = threading.Event()
    done = threading.Event()

    def call():
        inside.set()
        pelmora.distance_map(ball, threads=1)
        done.set()

    # A thread that waits for the interpreter gets it from a running one only
    # after the switch interval: held through the call (far shorter), the
    # interpreter would run the loop below only once `done` is set.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    try:
        worker = threading.Thread(target=call)
        worker.start()
        inside.wait()
        turns = 0
        while not done.is_set():
            turns += 1
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert turns >= 100


def test_only_the_verbose_call_prints(capfd):
    mask, spacing = MASKS[0]
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda verbose: pelmora.distance_map(mask, spacing, verbose=verbose),
                      [False, True, False, False]))
    out = capfd.readouterr().out
    assert out.count("Finding all boundary voxels ... ") == 1
    assert out.count("Generating distance map ... done\n") == 1
