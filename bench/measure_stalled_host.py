#!/usr/bin/env python3
"""A host that stops reading, then sends a stop signal: the time to the exit.

Runs voice-input-replay on long partials with its standard output on a 4 KiB
pipe or on a pty, reads "ready", stops reading, sends SIGTERM 1.5 s later,
and times the signal to the process's end (waited for, never read). With
--no-thread the failing-thread shim takes the writer thread away, so lines
are written on the main thread. Prints the median and the maximum of each
case, and what a host that reads only after the exit finds after "ready".

Usage: bench/measure_stalled_host.py [--build build/release] [--runs 10]
                                     [--shim PATH] [--json PATH]
"""

import argparse
import fcntl
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def scenario(path):
    words = ""
    while len(words.encode()) < 6000:
        words += "слово "
    results = [{"at_ms": 100 + 20 * i, "text": f"{words}{i}"} for i in range(40)]
    with open(path, "w") as f:
        json.dump({"results": results}, f, ensure_ascii=False)


def read_line(fd, limit):
    """The first line from `fd`, read a byte at a time so nothing more is taken."""
    line = b""
    while time.monotonic() < limit:
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
        if byte == b"\n":
            break
    return line


def drain(fd):
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # a pty whose other end has gone: EIO
            break
        if not chunk:
            break
        out += chunk
    return out


def one_run(replay, path, sink, env):
    if sink == "pty":
        reader, writer = os.openpty()
    else:
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
    child = subprocess.Popen([replay, path], stdin=subprocess.DEVNULL, stdout=writer,
                             stderr=subprocess.DEVNULL, env=env)
    os.close(writer)
    ready = read_line(reader, time.monotonic() + 20).rstrip(b"\r\n")
    time.sleep(1.5)
    # Popen.wait with a timeout polls at up to 50 ms; a pidfd says at once.
    pidfd = os.pidfd_open(child.pid)
    watch = select.poll()
    watch.register(pidfd, select.POLLIN)
    sent = time.perf_counter()
    child.send_signal(signal.SIGTERM)
    elapsed = None
    if watch.poll(10_000):
        elapsed = time.perf_counter() - sent
    else:
        child.kill()
    child.wait()
    os.close(pidfd)
    rest = drain(reader).replace(b"\r\n", b"\n")
    os.close(reader)
    lines = rest.split(b"\n")
    shape = []
    for line in lines[:-1]:
        try:
            shape.append(json.loads(line)["type"])
        except ValueError:
            shape.append("cut")
    if lines[-1]:
        shape.append(f"{len(lines[-1])} bytes without a line feed")
    return {"ready": ready == b'{"type":"ready"}', "elapsed_s": elapsed,
            "status": child.returncode, "after_ready": shape}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--shim", help="the failing-thread shim (default: the build's, if any)")
    parser.add_argument("--json", metavar="PATH", help="also write the figures to PATH as JSON")
    args = parser.parse_args()
    replay = os.path.join(args.build, "voice-input-replay")
    shim = args.shim or os.path.join(args.build, "platform", "linux", "testing",
                                     "libvoice_input_failing_thread_shim.so")
    figures = {}
    with tempfile.TemporaryDirectory(prefix="voice-input-stalled.") as work:
        path = os.path.join(work, "long.json")
        scenario(path)
        cases = [("pipe", False), ("pty", False)]
        if os.path.exists(shim):
            cases += [("pipe", True), ("pty", True)]
        for sink, no_thread in cases:
            env = dict(os.environ)
            if no_thread:
                # The replay tool's threads: the permission answer, the
                # results, then the writer's.
                env.update(LD_PRELOAD=shim, VOICE_INPUT_TEST_FAILING_THREAD="3")
            runs = [one_run(replay, path, sink, env) for _ in range(args.runs)]
            name = sink + (", no writer thread" if no_thread else "")
            times = [r["elapsed_s"] for r in runs if r["elapsed_s"] is not None]
            hung = len(runs) - len(times)
            statuses = sorted({r["status"] for r in runs})
            shapes = sorted({", ".join(r["after_ready"]) or "nothing" for r in runs})
            if times:
                print(f"{name}: signal to exit median {1000 * statistics.median(times):.1f} ms, "
                      f"max {1000 * max(times):.1f} ms; {hung} of {len(runs)} hung; "
                      f"status {statuses}")
            else:
                print(f"{name}: every run hung (10 s)")
            for shape in shapes:
                print(f"  after ready: {shape}")
            figures[name] = {"median_ms": 1000 * statistics.median(times) if times else None,
                             "max_ms": 1000 * max(times) if times else None, "hung": hung,
                             "runs": len(runs), "after_ready": shapes}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
