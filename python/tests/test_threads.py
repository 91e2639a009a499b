"""Calls from several threads at once: the interpreter is free while they
work, and each gives the map a call alone gives, whatever its thread count;
and calls whose threads cannot all be created."""

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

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


# A child interpreter whose thread creation fails after a number of threads
# (tests/FailingThreads.c, preloaded): each call gives the whole map or raises
# RuntimeError saying that no thread could be created, and the interpreter
# lives on. Before, the toolkit's pool ended it with std::terminate.
FAILING_THREADS = os.environ.get("PELMORA_FAILING_THREADS", "")
NO_THREAD = (
    "RuntimeError: no thread could be created for the toolkit's parallel steps: the limit of "
    "processes and threads (a pids cgroup's pids.max, ulimit -u) is reached, or there is no "
    "memory for a thread's stack"
)
CHILD = """
import sys
import numpy as np
import pelmora
mask = np.load(sys.argv[1])
for i, threads in enumerate(eval(sys.argv[2])):
    try:
        np.save(f"{sys.argv[1]}.{i}.npy", pelmora.distance_map(mask, (1.5, 1.0, 1.0), threads=threads))
        print("map")
    except RuntimeError as e:
        print(f"RuntimeError: {e}")
"""


@pytest.mark.skipif(not FAILING_THREADS, reason="PELMORA_FAILING_THREADS names no library")
@pytest.mark.parametrize(
    "before_failure, calls, outcomes",
    [
        # From the start: the pool never starts, every call runs on its own thread.
        (0, [None, 3, 1], ["map", "map", "map"]),
        # The pool takes what there is; later calls of another count find none.
        (2, [None, 4, None], ["map", "map", "map"]),
        # A count of its own takes the few there are for its check, and its
        # first step then finds none: the call fails, the next ones run.
        (3, [3, None, 3], [NO_THREAD, "map", "map"]),
    ],
)
def test_calls_whose_threads_cannot_be_created_give_the_map_or_raise(
    tmp_path, before_failure, calls, outcomes
):
    mask = noisy_mask()
    expected = pelmora.distance_map(mask, (1.5, 1.0, 1.0), threads=1)
    np.save(tmp_path / "mask.npy", mask)
    environment = dict(
        os.environ,
        LD_PRELOAD=FAILING_THREADS,
        PELMORA_THREADS_BEFORE_FAILURE=str(before_failure),
        ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="8",
        # numpy's BLAS would start threads of its own at import.
        OPENBLAS_NUM_THREADS="1",
    )
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "mask.npy"), repr(calls)],
        env=environment, capture_output=True, text=True, timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == outcomes
    for i, outcome in enumerate(outcomes):
        if outcome == "map":
            assert same_bits(np.load(tmp_path / f"mask.npy.{i}.npy"), expected)
