#!/usr/bin/env python3
"""Stacks and waits of the Linux tool, measured from outside.

- Thread stacks: a listening session with the stand-in large model on a private
  virtual microphone, an English sentence played into it; /proc/PID/smaps is read
  every 20 ms, and each thread's stack (a read-write mapping right above a
  one-page guard) is reported with its size and the most of it ever touched
  (resident: stack pages, once touched, stay).
- The main thread's stack, which is the kernel's (`ulimit -s`): the smallest
  limit at which the probe answers and a session with the test model hears its
  phrase, each tried several times at every limit from the top down.
- The sound server's client settings that are never read (/dev/zero, a FIFO):
  from the start to the one line, and from a stop signal sent during the wait.
- A sound server that stalls once the stream runs (stopped with SIGSTOP 0.3 s
  after `ready`, nothing said): from the stall to the one line.

Usage: bench/stack_limits.py [--build build/release] [--json PATH]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure_listening as ml  # noqa: E402

ENGLISH = "we walked to the small cafe across the street and ordered coffee with milk"
RUSSIAN = "сегодня хорошая погода"
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def thread_stacks(pid):
    """{start address: (size kB, resident kB)} of the thread stacks of `pid`."""
    stacks, previous, current = {}, None, None
    try:
        text = open(f"/proc/{pid}/smaps").read()
    except OSError:
        return stacks
    for line in text.splitlines():
        head = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$", line)
        if head:
            start, end = int(head.group(1), 16), int(head.group(2), 16)
            anonymous = head.group(4) == "0" and head.group(5) == ""
            current = {"start": start, "end": end, "perms": head.group(3),
                       "anonymous": anonymous, "guard_below": False}
            if (previous and previous["anonymous"] and previous["perms"] == "---p"
                    and previous["end"] == start and previous["end"] - previous["start"]
                    == PAGE_KB * 1024):
                current["guard_below"] = True
            previous = current
        elif line.startswith("Rss:") and current and current["guard_below"] \
                and current["anonymous"] and current["perms"] == "rw-p":
            size = (current["end"] - current["start"]) // 1024
            stacks[current["start"]] = (size, int(line.split()[1]))
    return stacks


def watched_session(tool, server, wav, rig_dir):
    """A session with `wav` played at "ready", its thread stacks sampled."""
    peaks, done = {}, threading.Event()
    holder = {}

    def watch():
        while not done.is_set():
            pid = holder.get("pid")
            if pid:
                for start, (size, rss) in thread_stacks(pid).items():
                    old = peaks.get(start, (size, 0))
                    peaks[start] = (size, max(old[1], rss))
            time.sleep(0.02)

    real_popen = ml.subprocess.Popen

    def popen(argv, *args, **kwargs):
        child = real_popen(argv, *args, **kwargs)
        if argv and argv[0] == tool:
            holder["pid"] = child.pid
        return child

    watcher = threading.Thread(target=watch)
    watcher.start()
    ml.subprocess.Popen = popen
    try:
        run = ml.session(tool, server, wav, rig_dir, timeout=40)
    finally:
        ml.subprocess.Popen = real_popen
        done.set()
        watcher.join()
    return run, sorted(peaks.values(), key=lambda p: -p[1])


def status_of(kb, argv, env, played=None, rig_dir=None):
    shell = ["/bin/sh", "-c", f'ulimit -s {kb} && exec "$@"', "sh"] + argv
    child = subprocess.Popen(shell, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env, text=True)
    lines = []
    player = None
    timer = threading.Timer(40, child.kill)
    timer.start()
    for line in child.stdout:
        lines.append(line.strip())
        if played and '"ready"' in line:
            player = subprocess.Popen(["bash", ml.RIG, "play", rig_dir, played])
    child.wait()
    timer.cancel()
    if player:
        player.wait()
    return child.returncode, lines


def main_thread_floor(build, server, rig_dir, wav, tries):
    tool = os.path.join(build, "platform", "linux", "voice-input-with-test-model")
    env = dict(os.environ, PULSE_SERVER=server)
    results = []
    floor = {"probe": None, "session": None}
    session_failed = False
    for kb in range(96, 3, -4):
        probe_ok = all(
            status_of(kb, [tool, "--status"], env) == (0, [
                '{"type":"status","code":"authorized","message":"on-device"}'])
            for _ in range(tries * 3))
        session_ok = False
        # Below the first limit that fails, only the probe is tried.
        if probe_ok and not session_failed:
            session_ok = True
            for _ in range(tries):
                code, lines = status_of(kb, [tool], env, played=wav, rig_dir=rig_dir)
                final = f'{{"type":"final","text":"{RUSSIAN}"}}'
                if code != 0 or not lines or lines[0] != '{"type":"ready"}' \
                        or lines[-1] != final:
                    session_ok = False
                    break
        results.append({"ulimit_s_kb": kb, "probe": probe_ok, "session": session_ok})
        print(f"ulimit -s {kb}: probe {'ok' if probe_ok else 'FAILS'}, "
              f"session {'ok' if session_ok else 'FAILS'}", file=sys.stderr)
        if probe_ok:
            floor["probe"] = kb
        if session_ok:
            floor["session"] = kb
        session_failed = session_failed or not session_ok
        if not probe_ok:
            break
    return floor, results


def client_settings(build, server, work):
    """Seconds from the start to the one line, and from a SIGTERM sent 1 s in."""
    tool = os.path.join(build, "platform", "linux", "voice-input-with-test-model")
    fifo = os.path.join(work, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    cases = {"PULSE_CLIENTCONFIG=/dev/zero": {"PULSE_CLIENTCONFIG": "/dev/zero"},
             "PULSE_CLIENTCONFIG=FIFO": {"PULSE_CLIENTCONFIG": fifo},
             "PULSE_COOKIE=FIFO": {"PULSE_COOKIE": fifo}}
    figures = {}
    for name, extra in cases.items():
        env = dict(os.environ, PULSE_SERVER=server, **extra)
        for signalled in (False, True):
            started = time.monotonic()
            child = subprocess.Popen([tool], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True)
            sent = None
            if signalled:
                time.sleep(1)
                sent = time.monotonic()
                child.send_signal(signal.SIGTERM)
            lines = child.stdout.read().splitlines()
            ended = time.monotonic()
            code = child.wait()
            key = name + (", SIGTERM at 1 s" if signalled else "")
            figures[key] = {"lines": lines, "status": code,
                            "start_to_line_s": round(ended - started, 3),
                            "signal_to_line_s": round(ended - sent, 3) if sent else None}
            print(f"{key}: {len(lines)} line(s), exit {code}, "
                  f"{ended - started:.3f} s from the start"
                  + (f", {ended - sent:.3f} s from the signal" if sent else ""),
                  file=sys.stderr)
    return figures


def stalled_server(build, server, rig_dir, runs=3):
    """Seconds from stopping the sound server after `ready` to the one line."""
    tool = os.path.join(build, "platform", "linux", "voice-input-with-test-model")
    daemon = int(open(os.path.join(rig_dir, "runtime", "pid")).read())
    env = dict(os.environ, PULSE_SERVER=server)
    figures = []
    for _ in range(runs):
        child = subprocess.Popen([tool], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=env, text=True)
        try:
            ready = child.stdout.readline()
            time.sleep(0.3)  # buffers have come
            os.kill(daemon, signal.SIGSTOP)
            stalled = time.monotonic()
            lines = [ready.strip()] + child.stdout.read().splitlines()
            ended = time.monotonic()
        finally:
            os.kill(daemon, signal.SIGCONT)
        code = child.wait()
        figures.append({"lines": lines, "status": code,
                        "stall_to_line_s": round(ended - stalled, 3)})
        print(f"stalled server: {lines[1:]}, exit {code}, {ended - stalled:.3f} s from the stall",
              file=sys.stderr)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ml.ROOT, "build", "release"))
    parser.add_argument("--tries", type=int, default=2)
    parser.add_argument("--json")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="voice-input-stacks-")
    rig_dir = os.path.join(work, "rig")
    server = subprocess.run(["bash", ml.RIG, "up", rig_dir], check=True, capture_output=True,
                            text=True).stdout.strip()
    try:
        english, russian = os.path.join(work, "en.wav"), os.path.join(work, "ru.wav")
        ml.speak(ENGLISH, english, "large")
        ml.speak(RUSSIAN, russian, "test")
        large = os.path.join(args.build, "platform", "linux", "voice-input-with-large-model")
        run, stacks = watched_session(large, server, english, rig_dir)
        heard = [e.get("text") for _, e in run["lines"] if e["type"] == "final"]
        print(f"large model: exit {run['status']}, final {heard}", file=sys.stderr)
        for size, rss in stacks:
            print(f"thread stack {size} kB: at most {rss} kB touched", file=sys.stderr)
        floor, scan = main_thread_floor(args.build, server, rig_dir, russian, args.tries)
        print(f"smallest ulimit -s: probe {floor['probe']} kB, session {floor['session']} kB",
              file=sys.stderr)
        settings = client_settings(args.build, server, work)
        stalled = stalled_server(args.build, server, rig_dir)
        report = {"large_model_session": {"status": run["status"], "final": heard},
                  "thread_stacks_kb": [{"size": s, "touched": r} for s, r in stacks],
                  "main_thread_floor_kb": floor, "main_thread_scan": scan,
                  "client_settings": settings, "stalled_server": stalled}
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=2, ensure_ascii=False)
    finally:
        subprocess.run(["bash", ml.RIG, "down", rig_dir], check=False)


if __name__ == "__main__":
    main()
