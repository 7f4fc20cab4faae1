#!/usr/bin/env python3
"""How soon a host reads the terminal line of a session on a damaged model.

Each damage of the test model is copied into the folder that
voice-input-with-damaged-model was built with, and the tool runs against a
private virtual microphone until it exits; the times are from the start of the
process to "ready" and to its terminal line, as a host reads them (median and
maximum of RUNS runs). Then the peak memory of a session on the good model,
listening for a second: the model's files are read into memory now, where
mdef and sendump were mapped before.

    python3 bench/measure_damaged_models.py [--preset release] [--runs 10]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIG = os.path.join(ROOT, "scripts", "virtual-mic.sh")


def copy_model(source, target):
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(os.path.join(target, "acoustic"))
    acoustic = os.path.join(source, "acoustic")
    for name in os.listdir(acoustic):
        shutil.copyfile(os.path.join(acoustic, name), os.path.join(target, "acoustic", name))
    for name in os.listdir(source):
        if name != "acoustic":
            shutil.copyfile(os.path.join(source, name), os.path.join(target, name))


def replace(path, make):
    os.remove(path)
    make(path)


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def sprinkle_mdef_tables(path, count, seed):
    import random
    data = bytearray(open(path, "rb").read())
    counts = 12 + int.from_bytes(data[8:12], "little")
    phones = int.from_bytes(data[counts:counts + 4], "little")
    at = counts + 40
    for _ in range(phones):
        at = data.index(0, at) + 1
    tables = counts + 40 + (at - counts - 40 + 3) // 4 * 4
    rng = random.Random(seed)
    for _ in range(count):
        data[rng.randrange(tables, len(data))] = rng.randrange(256)
    open(path, "wb").write(data)


DAMAGES = [
    ("mdef cut in half", lambda m: os.truncate(f"{m}/acoustic/mdef",
                                               os.path.getsize(f"{m}/acoustic/mdef") // 2)),
    ("16 random bytes in mdef's tables", lambda m: sprinkle_mdef_tables(f"{m}/acoustic/mdef", 16, 1)),
    ("feat.params with -ncep 0", lambda m: append(f"{m}/acoustic/feat.params", "-ncep 0\n")),
    ("a FIFO as the dictionary", lambda m: replace(f"{m}/dictionary.dict", os.mkfifo)),
    ("a folder as the dictionary", lambda m: replace(f"{m}/dictionary.dict", os.mkdir)),
    ("/dev/zero as the grammar",
     lambda m: replace(f"{m}/grammar.jsgf", lambda p: os.symlink("/dev/zero", p))),
    ("/proc/self/pagemap as the dictionary",
     lambda m: replace(f"{m}/dictionary.dict", lambda p: os.symlink("/proc/self/pagemap", p))),
]


def session(binary, server, stop_after=None):
    """Seconds to "ready" and to the terminal line, the line, the status."""
    started = time.monotonic()
    child = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, PULSE_SERVER=server))
    ready = end = None
    last = ""
    if stop_after is not None:
        child.stdout.readline()
        time.sleep(stop_after)
        child.send_signal(signal.SIGTERM)
    for line in child.stdout:
        now = time.monotonic() - started
        kind = json.loads(line).get("type")
        if kind == "ready":
            ready = now
        elif kind in ("final", "error"):
            end = now
            last = line.decode().strip()
    child.wait()
    return ready, end, last, child.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--preset", default="release")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    build = os.path.join(ROOT, "build", args.preset)
    binary = os.path.join(build, "platform", "linux", "voice-input-with-damaged-model")
    model = os.path.join(build, "test-models", "ru-RU")
    target = os.path.join(build, "test-models-damaged", "ru-RU")
    rig = tempfile.mkdtemp(prefix="voice-input-damage-rig-")
    subprocess.run(["bash", RIG, "up", rig], check=True, stdout=subprocess.DEVNULL)
    server = f"unix:{rig}/native"
    try:
        print("| damage | to `ready` (median) | to the terminal line (median, max) | line |")
        print("|---|---|---|---|")
        for name, damage in DAMAGES:
            readies, ends, line, statuses = [], [], "", set()
            for _ in range(args.runs):
                copy_model(model, target)
                damage(target)
                ready, end, line, status = session(binary, server)
                statuses.add(status)
                if ready is not None:
                    readies.append(ready)
                if end is not None:
                    ends.append(end)
            message = json.loads(line).get("message", "") if line else "(none)"
            message = message.split("': ", 1)[-1][:70]
            print(f"| {name} | {statistics.median(readies) * 1000:.0f} ms | "
                  f"{statistics.median(ends) * 1000:.0f} ms, {max(ends) * 1000:.0f} ms | "
                  f"exit {sorted(statuses)}: {message} |")
        copy_model(model, target)
        peaks = []
        for _ in range(3):
            child = subprocess.Popen(["/usr/bin/time", "-f", "%M", binary],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, PULSE_SERVER=server))
            child.stdout.readline()
            time.sleep(1)
            # The tool, which /usr/bin/time started, not /usr/bin/time.
            with open(f"/proc/{child.pid}/task/{child.pid}/children") as children:
                for pid in children.read().split():
                    os.kill(int(pid), signal.SIGTERM)
            _, errors = child.communicate()
            peaks.append(int(errors.decode().strip().splitlines()[-1]))
        print(f"\npeak memory of a session on the good model, listening 1 s: "
              f"{statistics.median(peaks) / 1024:.1f} MB (median of 3)")
    finally:
        subprocess.run(["bash", RIG, "down", rig], stdout=subprocess.DEVNULL)
        shutil.rmtree(rig, ignore_errors=True)
        shutil.rmtree(target, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
