#!/usr/bin/env python3
"""The probe's start-up against a minimal C program, repeated: median ratio.

Runs measure_listening.py's comparison (interleaved spawns of
`voice-input --status` and a C program that writes the same line, standard
output on /dev/null) several times, prints each ratio, their median and the
load average, and counts the probe's system calls after the loader's work.

Usage: bench/measure_probe.py [--build build/release] [--repeats 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure_listening import probe_against_minimal_c  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    tool = os.path.join(args.build, "voice-input")
    ratios = []
    with tempfile.TemporaryDirectory(prefix="voice-input-probe.") as work:
        for _ in range(args.repeats):
            t, c, _ = probe_against_minimal_c(tool, work)
            ratios.append(t / c)
            print(f"{t:.3f} / {c:.3f} ms = {t / c:.3f}x (load {os.getloadavg()[0]:.1f})")
    print(f"median {statistics.median(ratios):.3f}x of {len(ratios)}; "
          f"{os.cpu_count()} processors")
    trace = subprocess.run(["strace", "-f", tool, "--status"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True).stderr.splitlines()
    # From the first system call of main (prepareProcess's) to the end.
    start = next((i for i, line in enumerate(trace) if line.startswith("fcntl(0")), 0)
    print("system calls from main on:")
    for line in trace[start:]:
        print("  " + line.split("(")[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
