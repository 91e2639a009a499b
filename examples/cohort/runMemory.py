"""The memory one Pelmora run takes on a mask, and how many runs fit at once.

    python3 runMemory.py jobs [--threads N] MASK...
        how many runs to start at once on this machine: no more than the cores
        give N threads each (2 by default), and no more than the memory holds
        of the largest mask's run
    python3 runMemory.py available-mb
        the megabytes the runs may take together (for snakemake --resources)

The Snakefile beside this file asks a cluster for memoryMb(mask) per job, the
same figure. Standard library only: any python3 runs it."""

import gzip
import math
import os
import struct
import sys

# The tool's peak memory per voxel of the mask whatever the mask, since the
# tool checks its memory in two steps (filters/Pelmora/RunBudget.h,
# largestRunBytes) and the second depends on the mask's boundary: the larger
# of the rest of the run (runPeakBytesPerVoxel, 5) and the clean-up's stack on
# a mask of which every voxel is a boundary voxel (2 + 1/8 + 4.5 bytes; 6.3
# resident measured on noise), and a floor for the process itself and small
# masks.
BYTES_PER_VOXEL = 7
BASE_MB = 200
# From 2^32 voxels on, the stack's entries take twice as much (2 + 1/8 + 9).
HUGE_IMAGE_VOXELS = 2**32
HUGE_IMAGE_BYTES_PER_VOXEL = 12
# An image so long that its squared distances pass 31 bits takes a wide
# scratch of LONG_IMAGE_BYTES per voxel besides (as the tool counts it).
LONG_IMAGE_BYTES = 8


def maskSize(path):
    """The sizes of a mask along its axes: from the header of a MetaImage or
    NIfTI file, otherwise (no header, or one that makes no sense) the file's
    size in bytes along one axis, which is at least the number of voxels of
    uncompressed data. A broken mask still gets its run, which then fails on
    its own."""
    try:
        if path.endswith((".mha", ".mhd")):
            with open(path, "rb") as header:
                for line in header:
                    key, _, value = line.decode("latin-1").partition("=")
                    if key.strip() == "DimSize":
                        return [max(0, int(n)) for n in value.split()]
        if path.endswith((".nii", ".nii.gz")):
            with (gzip.open if path.endswith(".gz") else open)(path, "rb") as header:
                start = header.read(56)
            order = "<" if struct.unpack("<i", start[:4])[0] == 348 else ">"
            dim = struct.unpack(order + "8h", start[40:56])
            return [max(0, n) for n in dim[1 : 1 + dim[0]]]
    except (OSError, ValueError, struct.error, EOFError):
        pass
    try:
        return [os.path.getsize(path)]
    except OSError:
        return [0]


def memoryMb(path):
    """The megabytes one run of the tool on the mask `path` takes at most."""
    size = maskSize(path)
    perVoxel = BYTES_PER_VOXEL
    if math.prod(size) > HUGE_IMAGE_VOXELS:
        perVoxel = HUGE_IMAGE_BYTES_PER_VOXEL
    if sum((n - 1) ** 2 for n in size if n > 0) >= 2**31 - 1:
        perVoxel += LONG_IMAGE_BYTES
    return BASE_MB + math.prod(size) * perVoxel // 2**20


def _firstNumber(path):
    try:
        with open(path) as f:
            value = f.readline().strip()
    except OSError:
        return None
    return int(value) if value.isdigit() else None


def _statValue(path, key):
    try:
        with open(path) as f:
            for line in f:
                name, _, value = line.partition(" ")
                if name == key:
                    return int(value)
    except (OSError, ValueError):
        pass
    return 0


def _cgroupRoom():
    """What this process's memory cgroups (and their ancestors) leave free:
    the least of their limits less what they hold beyond reclaimable file
    pages; None without a limit."""
    mounts = {}
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            dash = fields.index("-")
            kind, options = fields[dash + 1], "," + fields[dash + 3] + ","
            if kind == "cgroup2":
                mounts.setdefault("v2", fields[4])
            elif kind == "cgroup" and ",memory," in options:
                mounts.setdefault("v1", fields[4])
    room = None
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "" and "v2" in mounts:
                mount, limitFile, usageFile, cacheKey = (
                    mounts["v2"], "memory.max", "memory.current", "inactive_file")
            elif "memory" in controllers.split(",") and "v1" in mounts:
                mount, limitFile, usageFile, cacheKey = (
                    mounts["v1"], "memory.limit_in_bytes", "memory.usage_in_bytes",
                    "total_inactive_file")
            else:
                continue
            directory = os.path.join(mount, path.lstrip("/"))
            if not os.path.isdir(directory):
                directory = mount  # a cgroup namespace shows only its own root
            while True:
                limit = _firstNumber(os.path.join(directory, limitFile))
                if limit is not None and limit < 2**62:
                    used = _firstNumber(os.path.join(directory, usageFile)) or 0
                    used -= _statValue(os.path.join(directory, "memory.stat"), cacheKey)
                    free = max(0, limit - max(0, used))
                    room = free if room is None else min(room, free)
                if os.path.normpath(directory) == os.path.normpath(mount):
                    break
                directory = os.path.dirname(directory)
    return room


def availableBytes():
    """The memory runs started now may take together: what the machine has
    available, or what the cgroup's limit leaves, whichever is less."""
    available = _statValue("/proc/meminfo", "MemAvailable:") * 1024
    if available == 0:
        available = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    room = _cgroupRoom()
    return available if room is None else min(available, room)


def jobs(masks, threads):
    """How many runs of `threads` threads each to start at once."""
    cores = len(os.sched_getaffinity(0))
    byCores = max(1, -(-cores // threads))
    largest = max((memoryMb(mask) for mask in masks), default=BASE_MB)
    byMemory = availableBytes() // (largest * 2**20)
    return max(1, min(byCores, byMemory))


def main(arguments):
    if arguments[:1] == ["available-mb"] and len(arguments) == 1:
        print(availableBytes() // 2**20)
        return 0
    if arguments[:1] == ["jobs"]:
        rest = arguments[1:]
        threads = 2
        if rest[:1] == ["--threads"] and len(rest) >= 2 and rest[1].isdigit() and int(rest[1]) > 0:
            threads = int(rest[1])
            rest = rest[2:]
        print(jobs(rest, threads))
        return 0
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
