#!/usr/bin/env python3
"""Times a Pelmora run stage by stage, from the console it prints.

    stageTimes.py PELMORA MASK PREFIX

Prints one line of seconds per stage, the whole run's wall time and its peak
resident memory (from /usr/bin/time), as JSON.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

# Each stage ends when its text has appeared on standard output.
STAGES = [
    ("read", "Finding all boundary voxels"),
    ("boundary scan", " voxels\n"),
    ("clean-up", "Creating structuring element"),
    ("kernel", "Dilating"),
    ("dilate", "Eroding ... "),
    ("erode", "Generating distance map"),
    ("distance map", "Writing <"),
    ("write", "done\n"),
]


def run(pelmora, mask, prefix, launcher=(), env=None):
    """Runs the tool once; `launcher` goes before the command (taskset ...)."""
    with tempfile.NamedTemporaryFile(suffix=".time") as rss:
        start = time.monotonic()
        proc = subprocess.Popen(
            [*launcher, "/usr/bin/time", "-f", "%M", "-o", rss.name, pelmora, mask, prefix],
            stdout=subprocess.PIPE, bufsize=0, env=env)
        seen = ""
        ends = {}
        stage = 0
        while True:
            chunk = os.read(proc.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            seen += chunk.decode(errors="replace")
            now = time.monotonic()
            while stage < len(STAGES):
                name, marker = STAGES[stage]
                previous = max(ends.values(), key=lambda e: e[1])[1] if ends else 0
                found = seen.find(marker, previous)
                # The last "done" belongs to the write only once it has begun.
                if found < 0 or (name == "write" and "Writing <" not in seen):
                    break
                ends[name] = (now, found + len(marker))
                stage += 1
        status = proc.wait()
        wall = time.monotonic() - start
        peak_kib = int(open(rss.name).read().split()[-1])
    if status != 0:
        sys.exit(f"{pelmora} failed with status {status}")
    times = {}
    last = start
    for name, _ in STAGES:
        end = ends[name][0]
        times[name] = round(end - last, 3)
        last = end
    return {"stages": times, "wall": round(wall, 3), "peak_kib": peak_kib}


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    print(json.dumps(run(*sys.argv[1:])))
