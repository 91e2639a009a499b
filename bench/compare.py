#!/usr/bin/env python3
"""Times the whole tool against the I/O floor and a peer distance-map tool.

    compare.py BUILD_DIR [--repeats N] [--shapes sphere blobs] [--no-peer]

The floor (BUILD_DIR/ioFloor) only reads the mask, makes a float image of it
in one pass, writes it as MetaImage and forces its data to disk: what no run
can avoid. The peer is `plastimatch dmap --algorithm maurer`, a general-purpose
exact distance-map tool (it neither cleans nor closes). For every case the
three run alternately, N rounds, each run writing new files; the script
prints the median wall times, tool / floor and tool / peer, the peak resident
memory per voxel, the tool's median stage split, and how each stage grows from
384^3 to 512^3. Last, the tool's peak memory on 256^3 random noise, where
nearly every voxel is a boundary voxel.

Cases: 512^3 .mha and .nii.gz on all cores; 384^3 and 512^3 .mha on 2 cores
(taskset -c 0,1, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2), as one run of a
cohort that runs several at a time. The masks are made once, under
BUILD_DIR/bench.
"""
import argparse
import os
import shutil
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


def timed_run(command, launcher, env):
    """Wall time and peak resident KiB of one run."""
    with tempfile.NamedTemporaryFile(suffix=".time") as rss:
        start = time.monotonic()
        subprocess.run([*launcher, "/usr/bin/time", "-f", "%M", "-o", rss.name, *command],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.monotonic() - start
        return wall, int(open(rss.name).read().split()[-1])


def make_mask(build, work, shape, n, extension):
    mask = os.path.join(work, f"{shape}{n}{extension}")
    if not os.path.exists(mask):
        subprocess.run([os.path.join(build, "makeBenchMask"), shape, str(n), mask], check=True,
                       stdout=subprocess.DEVNULL)
    return mask


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--shapes", nargs="+", default=["sphere"])
    parser.add_argument("--no-peer", action="store_true", help="skip the peer (it is slow)")
    args = parser.parse_args()

    tool = os.path.join(args.build, "Pelmora")
    floor = os.path.join(args.build, "ioFloor")
    peer = shutil.which("plastimatch")
    if peer is None and not args.no_peer:
        sys.exit("plastimatch is missing (make bench installs it)")
    work = os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)

    cores = os.cpu_count()
    all_cores = (f"all {cores} cores", (), None)
    two = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="2", OMP_NUM_THREADS="2")
    two_cores = ("2 cores", ("taskset", "-c", "0,1"), two)
    cases = []
    for shape in args.shapes:
        cases += [(all_cores, shape, 384, ".mha"), (all_cores, shape, 512, ".mha"),
                  (all_cores, shape, 512, ".nii.gz"), (two_cores, shape, 384, ".mha"),
                  (two_cores, shape, 512, ".mha")]

    print(f"median of {args.repeats} rounds of tool, floor and peer, alternating")
    print(f"{'case':38} {'tool s':>7} {'floor s':>7} {'peer s':>7} {'/floor':>7} {'/peer':>7}"
          f" {'peak B/voxel':>12}")
    splits = {}
    for (label, launcher, env), shape, n, extension in cases:
        mask = make_mask(args.build, work, shape, n, extension)
        out = os.path.join(work, "out")
        runs, floors, peers = [], [], []
        for _ in range(args.repeats):
            remove_outputs(work)
            runs.append(stageTimes.run(tool, mask, out, launcher, env))
            remove_outputs(work)
            floors.append(timed_run([floor, mask, out], launcher, env))
            if not args.no_peer:
                remove_outputs(work)
                peers.append(timed_run([peer, "dmap", "--algorithm", "maurer", "--input", mask,
                                        "--output", out + "-ddm.mhd"], launcher, env))
        remove_outputs(work)
        wall = statistics.median(r["wall"] for r in runs)
        floor_wall = statistics.median(f[0] for f in floors)
        peer_wall = statistics.median(p[0] for p in peers) if peers else float("nan")
        peak = max(r["peak_kib"] for r in runs) * 1024 / n**3
        name = f"{shape} {n}^3 {extension}, {label}"
        print(f"{name:38} {wall:7.2f} {floor_wall:7.2f} {peer_wall:7.2f} {wall / floor_wall:7.2f}"
              f" {wall / peer_wall:7.2f} {peak:12.2f}", flush=True)
        splits[(label, shape, n, extension)] = {
            name: statistics.median(r["stages"][name] for r in runs) for name in runs[0]["stages"]}

    print("\nstage split of the tool (median seconds)")
    for (label, shape, n, extension), stages in splits.items():
        print(f"  {shape} {n}^3 {extension}, {label}: "
              + ", ".join(f"{k} {v:.3f}" for k, v in stages.items()))

    print("\ngrowth of every stage from 384^3 to 512^3 (voxels x2.37)")
    for (label, shape, n, extension), large in splits.items():
        small = splits.get((label, shape, 384, extension))
        if n == 512 and small:
            print(f"  {shape} {extension}, {label}: " + ", ".join(
                f"{k} x{large[k] / small[k]:.2f}" if small[k] > 0.005 else f"{k} -"
                for k in small))

    noise = make_mask(args.build, work, "noise", 256, ".mha")
    print("\npeak memory on 256^3 random noise (every voxel a boundary voxel)")
    for label, launcher, env in (all_cores, two_cores):
        remove_outputs(work)
        run = stageTimes.run(tool, noise, os.path.join(work, "out"), launcher, env)
        print(f"  {label}: {run['wall']:.2f} s, peak {run['peak_kib'] * 1024 / 256**3:.2f} B/voxel")
    remove_outputs(work)


if __name__ == "__main__":
    main()
