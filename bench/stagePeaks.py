#!/usr/bin/env python3
"""Peak resident memory of each stage of a Pelmora run, in bytes per voxel.

    stagePeaks.py PELMORA MASK PREFIX VOXELS

At each stage's first text on the console the process is stopped, its peak
resident set (VmHWM) read and reset (clear_refs 5), and it goes on; the last
stage's peak is the run's maximum resident set after the last reset. The
figures include what the process holds before it reads (about 36 MB).
"""
import os
import signal
import subprocess
import sys

# Each stage ends when the next one's text appears.
STAGES = [
    ("read", "Finding all boundary voxels"),
    ("boundary scan", "Eroding pimples"),
    ("clean-up", "Creating structuring element"),
    ("closing", "Generating distance map"),
    ("distance map", "Writing <"),
]


def main():
    pelmora, mask, prefix, voxels = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    proc = subprocess.Popen([pelmora, mask, prefix], stdout=subprocess.PIPE, bufsize=0)

    def peak():
        with open(f"/proc/{proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM"):
                    return int(line.split()[1]) * 1024
        return 0

    seen, stage, peaks = "", 0, {}
    while True:
        chunk = os.read(proc.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        seen += chunk.decode(errors="replace")
        while stage < len(STAGES) and STAGES[stage][1] in seen:
            os.kill(proc.pid, signal.SIGSTOP)
            peaks[STAGES[stage][0]] = peak()
            with open(f"/proc/{proc.pid}/clear_refs", "w") as clear:
                clear.write("5")
            os.kill(proc.pid, signal.SIGCONT)
            stage += 1
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"{pelmora} failed with status {status}")
    peaks["write"] = usage.ru_maxrss * 1024
    print(" ".join(f"{name}={value / voxels:.2f}" for name, value in peaks.items()))


if __name__ == "__main__":
    main()
