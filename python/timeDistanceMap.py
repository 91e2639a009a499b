#!/usr/bin/python3
"""Times pelmora.distance_map on a mask in memory next to the tool's compute
stages on the same mask (its console's times from the boundary scan to the
distance map: no read, no write).

    timeDistanceMap.py BUILD [N] [ROUNDS]

Makes the benchmark masks (bench/makeBenchMask: sphere and blobs, N^3,
default 384) in a temporary directory, then, with all cores and with two
(taskset -c 0,1; ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2 for the tool,
threads=2 for the module), alternates runs of the tool and calls of the module
in a fresh interpreter, ROUNDS of each (default 3), and prints the medians and
the fastest, the module's peak resident memory beyond the mask's array and
whether its map equals the tool's, bit for bit.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "tests"))
import stageTimes  # noqa: E402

COMPUTE = ["boundary scan", "clean-up", "kernel", "dilate", "erode", "distance map"]

# Runs in a fresh interpreter, so that its peak memory is the call's own.
CALL = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from conftest import read_meta_image, same_bits
import pelmora
mask, spacing = read_meta_image(sys.argv[2])
mask = np.array(mask)  # the file's bytes go
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as peak_reset:
    peak_reset.write("5")  # the peak (VmHWM) starts again from here
threads = None if sys.argv[3] == "all" else int(sys.argv[3])
start = time.perf_counter()
result = pelmora.distance_map(mask, spacing, threads=threads)
seconds = time.perf_counter() - start
peak = status("VmHWM")
expected, _ = read_meta_image(sys.argv[4])
print(json.dumps({"seconds": seconds, "peak_kib_over_mask": peak - before,
                  "same": bool(same_bits(result, expected))}))
"""


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cores = os.cpu_count()
    two = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="2")
    python_env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    settings = [(f"all {cores} cores", (), None, "all"), ("2 cores", ("taskset", "-c", "0,1"), two, "2")]
    with tempfile.TemporaryDirectory() as work:
        for shape in ("sphere", "blobs"):
            mask = os.path.join(work, f"{shape}{n}.mha")
            subprocess.run([os.path.join(build, "makeBenchMask"), shape, str(n), mask],
                           check=True, capture_output=True)
            for label, launcher, env, threads in settings:
                tool, module, peaks, same = [], [], [], True
                prefix = os.path.join(work, "out")
                for _ in range(rounds):
                    stages = stageTimes.run(os.path.join(build, "Pelmora"), mask, prefix,
                                            launcher, env)["stages"]
                    tool.append(sum(stages[name] for name in COMPUTE))
                    call = subprocess.run(
                        [*launcher, "/usr/bin/python3", "-c", CALL, os.path.join(HERE, "tests"),
                         mask, threads, prefix + "-ddm.mhd"],
                        check=True, capture_output=True, text=True, env=python_env)
                    result = json.loads(call.stdout)
                    module.append(result["seconds"])
                    peaks.append(result["peak_kib_over_mask"])
                    same = same and result["same"]
                print(f"{shape} {n}^3, {label}: tool's compute stages "
                      f"{statistics.median(tool):.3f} s (fastest {min(tool):.3f}), distance_map "
                      f"{statistics.median(module):.3f} s (fastest {min(module):.3f}), "
                      f"module's peak beyond the mask "
                      f"{max(peaks) / 1024:.0f} MiB "
                      f"({max(peaks) * 1024 / n**3:.1f} bytes per voxel), "
                      f"same map: {same}")


if __name__ == "__main__":
    main()
