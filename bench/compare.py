#!/usr/bin/env python3
"""Times the whole tool, stage by stage, against a plain exact distance-map run.

    compare.py BUILD_DIR [--repeats N] [--sizes 384 512]

Makes the benchmark masks with the project's own generator (once, under
BUILD_DIR/bench), then for every mask, with all cores and with 2 cores
(taskset -c 0,1 and ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2), runs the tool and
the plain run alternately, N pairs, and prints the median of every stage, the
whole-run ratio to the plain run, the peak memory in bytes per voxel, and how
each stage grows with the number of voxels.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stageTimes  # noqa: E402


def remove_outputs(work):
    """Each run writes new files, as runs over a cohort do; replacing an
    earlier map would add the cost of freeing its blocks."""
    for name in os.listdir(work):
        if "-ddm." in name:
            os.remove(os.path.join(work, name))


def peer_run(peer, mask, output, launcher, env):
    with tempfile.NamedTemporaryFile(suffix=".time") as rss:
        start = time.monotonic()
        subprocess.run([*launcher, "/usr/bin/time", "-f", "%M", "-o", rss.name, peer, mask, output],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        wall = time.monotonic() - start
        return wall, int(open(rss.name).read().split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="+", default=[384, 512])
    args = parser.parse_args()

    tool = os.path.join(args.build, "Pelmora")
    peer = os.path.join(args.build, "plainMaurer")
    work = os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)
    masks = []
    for n in args.sizes:
        for shape in ("sphere", "blobs"):
            mask = os.path.join(work, f"{shape}{n}.mha")
            if not os.path.exists(mask):
                subprocess.run([os.path.join(args.build, "makeBenchMask"), shape, str(n), mask],
                               check=True, stdout=subprocess.DEVNULL)
            masks.append((shape, n, mask))

    cores = os.cpu_count()
    settings = [(f"all cores ({cores})", (), None)]
    if cores and cores > 2:
        two = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="2")
        settings.append(("2 cores", ("taskset", "-c", "0,1"), two))

    for label, launcher, env in settings:
        print(f"== {label}, median of {args.repeats} alternating pairs")
        medians = {}
        for shape, n, mask in masks:
            runs, peers = [], []
            for _ in range(args.repeats):
                remove_outputs(work)
                runs.append(stageTimes.run(tool, mask, os.path.join(work, "out"), launcher, env))
                remove_outputs(work)
                peers.append(peer_run(peer, mask, os.path.join(work, "peer-ddm.mhd"), launcher, env))
            stages = {name: statistics.median(r["stages"][name] for r in runs)
                      for name in runs[0]["stages"]}
            wall = statistics.median(r["wall"] for r in runs)
            peak = max(r["peak_kib"] for r in runs) * 1024 / n**3
            peer_wall = statistics.median(p[0] for p in peers)
            peer_peak = max(p[1] for p in peers) * 1024 / n**3
            medians[(shape, n)] = stages
            print(f"{shape} {n}^3: tool {wall:.2f} s, plain run {peer_wall:.2f} s, "
                  f"ratio {wall / peer_wall:.2f}; peak {peak:.1f} B/voxel "
                  f"(plain run {peer_peak:.1f})")
            print("    " + ", ".join(f"{k} {v:.3f}" for k, v in stages.items()))
        if len(args.sizes) > 1:
            small, large = min(args.sizes), max(args.sizes)
            growth = (large / small) ** 3
            print(f"-- growth {small}^3 -> {large}^3 (voxels x{growth:.2f}):")
            for shape in ("sphere", "blobs"):
                a, b = medians[(shape, small)], medians[(shape, large)]
                print(f"    {shape}: " + ", ".join(
                    f"{k} x{b[k] / a[k]:.2f}" if a[k] > 0.005 else f"{k} -" for k in a))


if __name__ == "__main__":
    main()
