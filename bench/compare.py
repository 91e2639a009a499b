#!/usr/bin/env python3
"""Times the whole tool against two I/O floors and a peer distance-map tool.

    compare.py BUILD_DIR [--repeats N] [--shapes sphere blobs] [--no-peer]
                         [--before OTHER_BUILD_DIR]
                         [--parts single cohorts map noise] [--budgets S ...]

The floor (BUILD_DIR/ioFloor) reads the mask, makes a float image of it in one
pass, writes it as MetaImage with the toolkit and forces its data to disk. The
tight floor (BUILD_DIR/tightFloor) is the least a run must do: it reads the
mask, then streams the floats out in 16 MiB chunks, starting each chunk's
writeback at once, and waits for the data at the end, holding no float image.
The peer is `plastimatch dmap --algorithm maurer`, a general-purpose exact
distance-map tool (it neither cleans nor closes); it is left out of the
1024^3 row, where it would take minutes and more memory than the tool. For
every case the programs run alternately, N rounds, each run writing new
files; the script prints the median wall times, the tool's time over each
floor and over the peer, the peak resident memory per voxel of each, the
tool's median stage split, and how each stage grows from 384^3 to 512^3.
Then the distance map alone (BUILD_DIR/distanceMapTimes, all cores) in ns per
voxel at 512^3, 704^3, 768^3 and 1024^3, and each size's cost over 512^3's.
Last, the tool's peak memory on random noise, where nearly every voxel is a
boundary voxel: at 256^3 on all cores and on 2, and at 512^3 (one long,
single-threaded clean-up) on all cores. With --before, the tool and distanceMapTimes of another
build (say, of the commit before a change) run beside this build's in the
same rounds, for figures side by side.

Cases: 512^3 .mha and .nii.gz on all cores; 384^3 and 512^3 .mha on 2 cores
(taskset -c 0,1, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2), as one run of a
cohort that runs several at a time; 1024^3 .mha of one byte per voxel on all
cores. The masks are made once, under BUILD_DIR/bench, and kept for later
runs. --parts runs only some of the four parts, in this order: the single
runs (with their stage split and growth), the cohorts, the distance map
alone, the peak memory on noise; all four by default.

Then two cohorts of 384^3 .mha masks, one thread per run
(ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1), as a cohort recipe runs them: six
on 2 cores (taskset -c 0,1) two at a time, and four times as many runs as
cores (rounded to twelve at a time) on all cores twelve at a time. The tight
floor runs as a cohort the same way; the rows give the cohort's wall time,
the tool's over the floor's, and the CPU seconds (user and system) per mask.
Beside them, for each of --budgets (0.3 by default), the tight floor that
first spins that many CPU seconds: how far over the floor a cohort goes when
each run computes that much besides its read and write, which is the room
a goal for the cohort's ratio leaves the tool's stages.
"""
import argparse
import os
import resource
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


def make_mask(build, work, shape, n, extension, bytes_per_voxel=2):
    suffix = "-uint8" if bytes_per_voxel == 1 else ""
    mask = os.path.join(work, f"{shape}{n}{suffix}{extension}")
    if not os.path.exists(mask):
        extra = ["uint8"] if bytes_per_voxel == 1 else []
        subprocess.run([os.path.join(build, "makeBenchMask"), shape, str(n), mask, *extra],
                       check=True, stdout=subprocess.DEVNULL)
    return mask


def warm(mask):
    """Reads the mask once, so that no program pays for its first read from disk."""
    with open(mask, "rb") as f:
        while f.read(1 << 24):
            pass


def cohort(command, mask, work, runs, at_once, cpus, after=()):
    """Wall seconds of `runs` runs of `command` (mask, prefix, *after), `at_once`
    at a time, each on one thread and all on the processors `cpus`, each
    writing its own output; and the CPU seconds (user and system) per run."""
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="1", OMP_NUM_THREADS="1")
    launcher = ["taskset", "-c", ",".join(str(c) for c in cpus)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    pending = list(range(runs))
    running = []
    while pending or running:
        while pending and len(running) < at_once:
            prefix = os.path.join(work, f"cohort{pending.pop(0)}")
            running.append(subprocess.Popen([*launcher, *command, mask, prefix, *after], env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        pid, status = os.wait()
        for process in running:
            if process.pid == pid:
                process.returncode = os.waitstatus_to_exitcode(status)
                if process.returncode != 0:
                    sys.exit(f"{command[0]} failed in a cohort run: {process.returncode}")
                running.remove(process)
                break
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    remove_outputs(work)
    return wall, cpu / runs


def cohort_rows(build, before, work, repeats, budgets=()):
    """The cohort rows: the tool (and the build before, where given) beside
    the tight floor, alternating, median of `repeats` rounds; and, for each of
    `budgets`, the tight floor spinning that many CPU seconds first, which
    shows how much computing per mask a ratio over the floor leaves room for."""
    mask = make_mask(build, work, "sphere", 384, ".mha")
    warm(mask)
    cores = os.cpu_count()
    at_once = min(12, cores)
    tight = os.path.join(build, "tightFloor")
    programs = [("tool", os.path.join(build, "Pelmora"), ())]
    if before:
        programs.append(("before", os.path.join(before, "Pelmora"), ()))
    programs.append(("tight", tight, ()))
    programs += [(f"tight+{busy:g} CPU s", tight, (str(busy),)) for busy in budgets]
    print(f"\ncohorts of sphere 384^3 .mha, one thread per run (median of {repeats} rounds):"
          " wall s, over the tight floor, CPU s per mask")
    for label, runs, at_once, cpus in (("6 runs on 2 cores, 2 at a time", 6, 2, [0, 1]),
                                       (f"{4 * at_once} runs on all {cores} cores,"
                                        f" {at_once} at a time", 4 * at_once, at_once,
                                        list(range(cores)))):
        results = {name: [] for name, _, _ in programs}
        for round in range(repeats):
            for name, program, after in programs if round % 2 == 0 else programs[::-1]:
                remove_outputs(work)
                results[name].append(cohort([program], mask, work, runs, at_once, cpus, after))
        tight = statistics.median(r[0] for r in results["tight"])
        print(f"  {label}: " + ", ".join(
            f"{name} {statistics.median(r[0] for r in results[name]):.2f} s"
            + ("" if name == "tight" else
               f" (x{statistics.median(r[0] for r in results[name]) / tight:.2f})")
            + f", {statistics.median(r[1] for r in results[name]):.2f} CPU s/mask"
            for name, _, _ in programs), flush=True)


def distance_map_seconds(program, mask):
    """The median of five runs of the distance map alone on `mask`."""
    out = subprocess.run([program, mask, "5"], check=True, capture_output=True, text=True).stdout
    return float(out.split("median")[1].split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--shapes", nargs="+", default=["sphere"])
    parser.add_argument("--no-peer", action="store_true", help="skip the peer (it is slow)")
    parser.add_argument("--before", help="another build whose tool runs beside this one's")
    parser.add_argument("--budgets", nargs="*", type=float, default=[0.3],
                        help="CPU seconds the tight floor spins first in the cohort rows")
    parts = ("single", "cohorts", "map", "noise")
    parser.add_argument("--parts", nargs="+", choices=parts, default=list(parts),
                        help="run only these parts")
    args = parser.parse_args()

    tool = os.path.join(args.build, "Pelmora")
    before = os.path.join(args.before, "Pelmora") if args.before else None
    floor = os.path.join(args.build, "ioFloor")
    tight = os.path.join(args.build, "tightFloor")
    peer = shutil.which("plastimatch")
    if peer is None and not args.no_peer and "single" in args.parts:
        sys.exit("plastimatch is missing (make bench installs it)")
    work = os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)

    cores = os.cpu_count()
    all_cores = (f"all {cores} cores", (), None)
    two = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="2", OMP_NUM_THREADS="2")
    two_cores = ("2 cores", ("taskset", "-c", "0,1"), two)
    # (cores, shape, n, extension, bytes per stored voxel, whether the peer runs)
    cases = []
    for shape in args.shapes:
        cases += [(all_cores, shape, 384, ".mha", 2, True), (all_cores, shape, 512, ".mha", 2, True),
                  (all_cores, shape, 512, ".nii.gz", 2, True),
                  (two_cores, shape, 384, ".mha", 2, True), (two_cores, shape, 512, ".mha", 2, True)]
    cases.append((all_cores, "sphere", 1024, ".mha", 1, False))
    if "single" not in args.parts:
        cases = []

    if cases:
        print(f"median of {args.repeats} rounds of tool, floors and peer, alternating;"
              " peak resident bytes per voxel")
    # (title, width, value from a case's figures) of every column after the case's name.
    columns = [("tool s", 7, lambda f: f["wall"])]
    if before:
        columns.append(("before", 7, lambda f: f["before"]))
    columns += [("tight s", 7, lambda f: f["tight"]), ("floor s", 7, lambda f: f["floor"]),
                ("peer s", 7, lambda f: f["peer"]),
                ("/tight", 7, lambda f: f["wall"] / f["tight"]),
                ("/floor", 7, lambda f: f["wall"] / f["floor"]),
                ("/peer", 7, lambda f: f["wall"] / f["peer"])]
    if before:
        columns.append(("before/tight", 12, lambda f: f["before"] / f["tight"]))
    columns.append(("peak tool", 9, lambda f: f["peak tool"]))
    if before:
        columns.append(("before", 7, lambda f: f["peak before"]))
    columns += [(program, 6, lambda f, program=program: f["peak " + program])
                for program in ("tight", "floor", "peer")]
    if cases:
        print(f"{'case':40}" + "".join(f" {title:>{width}}" for title, width, _ in columns))
    splits = {}
    for (label, launcher, env), shape, n, extension, stored, with_peer in cases:
        mask = make_mask(args.build, work, shape, n, extension, stored)
        out = os.path.join(work, "out")
        runs, befores, floors, tights, peers = [], [], [], [], []
        programs = [lambda: runs.append(stageTimes.run(tool, mask, out, launcher, env)),
                    lambda: tights.append(timed_run([tight, mask, out], launcher, env)),
                    lambda: floors.append(timed_run([floor, mask, out], launcher, env))]
        if before:
            programs.insert(1, lambda: befores.append(
                stageTimes.run(before, mask, out, launcher, env)))
        if with_peer and not args.no_peer:
            programs.append(lambda: peers.append(timed_run(
                [peer, "dmap", "--algorithm", "maurer", "--input", mask, "--output",
                 out + "-ddm.mhd"], launcher, env)))
        warm(mask)
        for round in range(args.repeats):
            # Every other round in the reverse order, so that no program
            # always follows the same one.
            for program in programs if round % 2 == 0 else programs[::-1]:
                remove_outputs(work)
                program()
        remove_outputs(work)
        voxels = n**3
        nan = float("nan")

        def median_wall(results):
            return statistics.median(r[0] for r in results) if results else nan

        def peak(results, kib):
            return max(kib(r) for r in results) * 1024 / voxels if results else nan

        figures = {"wall": statistics.median(r["wall"] for r in runs),
                   "tight": median_wall(tights), "floor": median_wall(floors),
                   "peer": median_wall(peers), "peak tool": peak(runs, lambda r: r["peak_kib"]),
                   "peak tight": peak(tights, lambda r: r[1]),
                   "peak floor": peak(floors, lambda r: r[1]),
                   "peak peer": peak(peers, lambda r: r[1])}
        if before:
            figures["before"] = statistics.median(r["wall"] for r in befores)
            figures["peak before"] = peak(befores, lambda r: r["peak_kib"])
        name = f"{shape} {n}^3 {extension}{' uint8' if stored == 1 else ''}, {label}"
        print(f"{name:40}" + "".join(f" {value(figures):{width}.2f}" for _, width, value in columns),
              flush=True)
        splits[(label, shape, n, extension)] = {
            name: statistics.median(r["stages"][name] for r in runs) for name in runs[0]["stages"]}
    if splits:
        print("\nstage split of the tool (median seconds)")
    for (label, shape, n, extension), stages in splits.items():
        print(f"  {shape} {n}^3 {extension}, {label}: "
              + ", ".join(f"{k} {v:.3f}" for k, v in stages.items()))

    if splits:
        print("\ngrowth of every stage from 384^3 to 512^3 (voxels x2.37)")
    for (label, shape, n, extension), large in splits.items():
        small = splits.get((label, shape, 384, extension))
        if n == 512 and small:
            print(f"  {shape} {extension}, {label}: " + ", ".join(
                f"{k} x{large[k] / small[k]:.2f}" if small[k] > 0.005 else f"{k} -"
                for k in small))

    if "cohorts" in args.parts:
        cohort_rows(args.build, args.before, work, args.repeats, args.budgets)
    if "map" in args.parts:
        map_rows(args, work)
    if "noise" in args.parts:
        noise_rows(args, tool, before, work, all_cores, two_cores)
    remove_outputs(work)


def map_rows(args, work):
    """The distance map alone, all cores, at growing sizes."""
    print("\ndistance map alone, all cores (median of 5 runs, median of"
          f" {args.repeats} rounds): ns per voxel, and over 512^3's")
    programs = [("this build", os.path.join(args.build, "distanceMapTimes"))]
    if args.before:
        programs.append(("before", os.path.join(args.before, "distanceMapTimes")))
    costs = {}
    for n in (512, 704, 768, 1024):
        mask = make_mask(args.build, work, "sphere", n, ".mha", 1)
        seconds = {label: [] for label, _ in programs}
        for round in range(args.repeats):
            for label, program in programs if round % 2 == 0 else programs[::-1]:
                seconds[label].append(distance_map_seconds(program, mask))
        for label, _ in programs:
            costs[(label, n)] = statistics.median(seconds[label]) / n**3 * 1e9
        print(f"  {n}^3: " + ", ".join(
            f"{label} {costs[(label, n)]:.3f} ns (x{costs[(label, n)] / costs[(label, 512)]:.2f})"
            for label, _ in programs), flush=True)


def noise_rows(args, tool, before, work, all_cores, two_cores):
    """The tool's peak memory on random noise."""
    print("\npeak memory on random noise (every voxel a boundary voxel); at 256^3 the"
          " 36 MB any run holds come to 2.1 B/voxel")
    for n, cores in ((256, (all_cores, two_cores)), (512, (all_cores,))):
        noise = make_mask(args.build, work, "noise", n, ".mha")
        for label, launcher, env in cores:
            for name, program in (("", tool), (", before", before)):
                if program is None:
                    continue
                remove_outputs(work)
                run = stageTimes.run(program, noise, os.path.join(work, "out"), launcher, env)
                print(f"  {n}^3, {label}{name}: {run['wall']:.2f} s,"
                      f" peak {run['peak_kib'] * 1024 / n**3:.2f} B/voxel", flush=True)


if __name__ == "__main__":
    main()
