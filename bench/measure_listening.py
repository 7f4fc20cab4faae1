#!/usr/bin/env python3
"""Whole-process figures of Linux listening sessions on the virtual microphone.

Brings up a private virtual microphone, speaks each phrase into it once the
tool says "ready" (at once, or a second later, when the model has loaded), and
times the lines the tool writes. With the test model (`--model test`) the
phrases are the grammar's twelve, said by espeak-ng; with the stand-in large
model (`--model large`) the English sentences of bench/english_sentences.txt,
said by festival's HTS voice, and the word error rate of the finals. Also,
with the test model, times `voice-input --status` against a minimal C program
that prints the same line, and the CPU a session spends listening to silence
until its deadline.

With `--list FILE` it plays recordings instead: one line each, tab-separated,
`RECORDING<TAB>REFERENCE[<TAB>TIMING]`, where TIMING is a 16-bit WAV file whose
loud samples give the speech's onset and end (the clean voice under a noisy
recording; by default the recording itself, which must then be 16-bit). Word
errors are counted as bench/accuracy/wer.py counts them. `--tool` runs another
build of the tool (one with other decoder settings), and `--jobs N` runs N
sessions at once, each on a virtual microphone of its own.

Usage: bench/measure_listening.py [--build build/release] [--model test|large] [--runs N]
                                  [--no-silence] [--json PATH]
       bench/measure_listening.py --model large --list FILE [--tool PATH] [--jobs N]
                                  [--sessions PATH] [--json PATH]
"""

import argparse
import array
import concurrent.futures
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIG = os.path.join(ROOT, "scripts", "virtual-mic.sh")
sys.path.insert(0, os.path.join(ROOT, "bench", "accuracy"))
import wer  # noqa: E402


def phrases_of(grammar_path):
    """The alternatives of the grammar's public rule."""
    text = open(grammar_path, encoding="utf-8").read()
    body = re.search(r"public\s+<\w+>\s*=\s*(.*?);", text, re.S).group(1)
    return [" ".join(p.replace("(", " ").replace(")", " ").split()) for p in body.split("|")]


def speech_bounds(path, threshold=0.02):
    """Seconds from the start of the file to the first and last loud sample."""
    with wave.open(path) as w:
        assert w.getsampwidth() == 2, f"{path}: speech bounds are read from 16-bit audio"
        rate, channels = w.getframerate(), w.getnchannels()
        samples = array.array("h", w.readframes(w.getnframes()))
    limit = int(threshold * 32767)
    loud = [i for i, s in enumerate(samples) if abs(s) > limit]
    return loud[0] / channels / rate, loud[-1] / channels / rate


def cpu_seconds(pid):
    """CPU time of the live threads of process `pid` so far, to the nanosecond
    (/proc's user and system times count in ticks of 10 ms)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended
    return total / 1e9


def session(tool, server, wav, rig_dir, timeout=45, delay=0.0, window=None):
    """Runs one listening session; plays `wav` (if any) `delay` seconds after
    "ready" is read.

    Returns the lines with their monotonic times, when playing started, the
    exit status, peak memory, CPU and elapsed time, and with `window` (seconds
    from the start of playing) the CPU spent within it.
    """
    env = dict(os.environ, PULSE_SERVER=server)
    started = time.monotonic()
    child = subprocess.Popen([tool], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    lines, played, player, samples = [], None, None, []

    def sample():
        try:
            samples.append((time.monotonic(), cpu_seconds(child.pid)))
        except OSError:
            pass

    timers = []
    deadline = started + timeout
    for raw in child.stdout:
        now = time.monotonic()
        event = json.loads(raw)
        lines.append((now, event))
        if event["type"] == "ready" and wav:
            time.sleep(delay)
            played = time.monotonic()
            player = subprocess.Popen(["bash", RIG, "play", rig_dir, wav])
            for at in window or ():
                timers.append(threading.Timer(played + at - time.monotonic(), sample))
                timers[-1].start()
        if now > deadline:
            child.kill()
            break
    for timer in timers:
        timer.cancel()
    _, wait_status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(wait_status)
    elapsed = time.monotonic() - started
    errors = child.stderr.read()
    if player:
        player.wait()
    result = {
        "lines": lines, "played": played, "status": child.returncode, "stderr": errors,
        "rss_mb": usage.ru_maxrss / 1024, "cpu_s": usage.ru_utime + usage.ru_stime,
        "elapsed_s": elapsed,
    }
    if len(samples) == 2:
        result["window_cpu"] = (samples[1][1] - samples[0][1]) / (samples[1][0] - samples[0][0])
    return result


def word_errors(reference, heard):
    """Word-level edit distance, the words as written (Russian included)."""
    return wer.distance(reference.split(), heard.split())


def speak(phrase, wav, model):
    if model == "test":
        subprocess.run(["espeak-ng", "-v", "ru", "-w", wav, phrase], check=True)
    else:
        subprocess.run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o", wav],
                       input=phrase, text=True, check=True)


def spawn_median_ms(argv, runs):
    times = []
    devnull = os.open(os.devnull, os.O_WRONLY)
    for _ in range(runs):
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, devnull, 1)])
        os.waitpid(pid, 0)
        times.append(time.perf_counter() - start)
    os.close(devnull)
    return statistics.median(times) * 1000


def probe_against_minimal_c(tool, work, rounds=40):
    line = subprocess.run([tool, "--status"], capture_output=True, text=True).stdout
    source = os.path.join(work, "minimal.c")
    with open(source, "w") as f:
        f.write('#include <unistd.h>\nint main(void){static const char l[]=%s;'
                'write(1,l,sizeof l-1);return 0;}\n' % json.dumps(line))
    minimal = os.path.join(work, "minimal")
    subprocess.run(["cc", "-O2", source, "-o", minimal], check=True)
    tool_ms, c_ms = [], []
    for _ in range(rounds):  # interleaved, so load on the machine hits both alike
        tool_ms.append(spawn_median_ms([tool, "--status"], 5))
        c_ms.append(spawn_median_ms([minimal], 5))
    t, c = statistics.median(tool_ms), statistics.median(c_ms)
    rss = subprocess.run(["/usr/bin/time", "-f", "%M", tool, "--status"],
                         capture_output=True, text=True).stderr.split()[-1]
    return t, c, int(rss) / 1024


def read_list(path):
    """(recording, reference, timing file) of each line of a --list file."""
    items = []
    base = os.path.dirname(os.path.abspath(path))
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) not in (2, 3):
                sys.exit(f"measure: {path}:{number}: want RECORDING<TAB>REFERENCE[<TAB>TIMING]")
            wav = os.path.join(base, fields[0])
            timing = os.path.join(base, fields[2]) if len(fields) == 3 else wav
            items.append((fields[1], wav, timing))
    return items


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--model", choices=("test", "large"), default="test")
    parser.add_argument("--tool", help="the tool to run (default: the build's, with --model's model)")
    parser.add_argument("--list", metavar="FILE", help="play these recordings instead of phrases")
    parser.add_argument("--jobs", type=int, default=1,
                        help="sessions at once, each on its own virtual microphone")
    parser.add_argument("--runs", type=int, default=1, help="sessions per phrase and delay")
    parser.add_argument("--no-silence", action="store_true", help="skip the 30 s silent session")
    parser.add_argument("--json", metavar="PATH", help="also write the figures to PATH as JSON")
    parser.add_argument("--sessions", metavar="PATH",
                        help="also write each session (reference, heard, times) as JSON lines")
    args = parser.parse_args()
    listed = args.list is not None

    tool = args.tool or os.path.join(args.build, "platform", "linux",
                                     f"voice-input-with-{args.model}-model")
    installed = os.path.join(args.build, "voice-input")
    for path in (tool,) if listed else (tool, installed):
        if not os.access(path, os.X_OK):
            sys.exit(f"measure: {path} is not built; run: bash scripts/test.sh release")
    needed = () if listed else ("espeak-ng", "cc") if args.model == "test" else ("text2wave",)
    for program in needed:
        if not shutil.which(program):
            sys.exit(f"measure: {program} is missing")

    work = tempfile.mkdtemp(prefix="voice-input-measure.")
    if listed:
        items = read_list(args.list)
        # Half of them at "ready", half a second later, as with the sentences.
        plan = [(ref, wav, timing, float(i % 2)) for i, (ref, wav, timing) in enumerate(items)]
        count = wer.errors
    else:
        if args.model == "test":
            phrases = phrases_of(os.path.join(ROOT, "models", "ru-RU-test", "grammar.jsgf"))
            # Each phrase at "ready" and a second later.
            delays = [(p, delay) for p in phrases for delay in (0.0, 1.0)]
        else:
            with open(os.path.join(ROOT, "bench", "english_sentences.txt")) as f:
                phrases = [line.strip() for line in f if line.strip()]
            # Half of them each way, to keep the run short.
            delays = [(p, float(i % 2)) for i, p in enumerate(phrases)]
        wavs = {}
        for index, phrase in enumerate(phrases):
            wavs[phrase] = os.path.join(work, f"phrase{index}.wav")
            speak(phrase, wavs[phrase], args.model)
        plan = [(p, wavs[p], wavs[p], delay) for p, delay in delays]

        def count(reference, heard):
            return word_errors(reference, heard), len(reference.split())

    rigs = [os.path.join(work, f"rig{i}") for i in range(max(1, args.jobs))]
    for rig_dir in rigs:
        subprocess.run(["bash", RIG, "up", rig_dir], check=True, capture_output=True, text=True)
    free = list(rigs)
    lock = threading.Lock()
    figures = {}

    def measure(entry):
        reference, wav, timing, delay = entry
        onset, end = speech_bounds(timing)
        with lock:
            rig_dir = free.pop()
        try:
            run = session(tool, f"unix:{rig_dir}/native", wav, rig_dir, delay=delay,
                          window=(onset, end))
        finally:
            with lock:
                free.append(rig_dir)
        return entry, onset, end, run

    try:
        to_final, rss, wrong, records = [], [], [], []
        to_first = {0.0: [], 1.0: []}
        speaking_cpu = {0.0: [], 1.0: []}
        errors = words = 0
        with concurrent.futures.ThreadPoolExecutor(len(rigs)) as pool:
            runs = list(pool.map(measure, plan * args.runs))
        for (reference, wav, _, delay), onset, end, run in runs:
            finals = [(t, e) for t, e in run["lines"] if e["type"] == "final"]
            partials = [t for t, e in run["lines"] if e["type"] == "partial"]
            rss.append(run["rss_mb"])
            record = {"recording": wav, "reference": reference, "delay_s": delay,
                      "status": run["status"],
                      "last": run["lines"][-1][1] if run["lines"] else None}
            if "window_cpu" in run:
                speaking_cpu[delay].append(100 * run["window_cpu"])
                record["speaking_cpu_percent"] = 100 * run["window_cpu"]
            records.append(record)
            if not finals or run["status"] != 0:
                n = count(reference, "")[0]
                errors, words = errors + n, words + n
                record.update(errors=n, words=n)
                wrong.append((reference, record["last"]))
                continue
            heard = finals[0][1]["text"]
            e, n = count(reference, heard)
            errors, words = errors + e, words + n
            if e:
                wrong.append((reference, heard))
            to_final.append(finals[0][0] - (run["played"] + end))
            record.update(heard=heard, errors=e, words=n, final_after_speech_s=to_final[-1])
            if partials:
                to_first[delay].append(partials[0] - (run["played"] + onset))
                record["first_partial_s"] = to_first[delay][-1]

        print(f"{args.model} model: {len(plan) * args.runs} sessions")
        if to_final:
            print(f"end of speech to final: median {statistics.median(to_final):.3f} s "
                  f"(min {min(to_final):.3f}, max {max(to_final):.3f})")
        for delay, key in ((0.0, "first_partial_at_ready_s"), (1.0, "first_partial_after_load_s")):
            if to_first[delay]:
                t = to_first[delay]
                print(f"speech onset to first partial, speech {delay:.0f} s after ready: median "
                      f"{statistics.median(t):.3f} s (max {max(t):.3f})")
                figures[key] = statistics.median(t)
        for delay, key in ((0.0, "speaking_cpu_at_ready_percent"),
                           (1.0, "speaking_cpu_percent")):
            if speaking_cpu[delay]:
                c = speaking_cpu[delay]
                print(f"CPU while speaking, speech {delay:.0f} s after ready: median "
                      f"{statistics.median(c):.1f} % of a core (max {max(c):.1f})")
                figures[key] = statistics.median(c)
        print(f"peak memory while listening: max {max(rss):.1f} MB")
        print(f"word error rate of the finals: {100 * errors / words:.1f} % ({errors} of {words})")
        for phrase, got in wrong:
            print(f"  heard differently: {phrase!r} -> {got!r}")
        figures.update(sessions=len(plan) * args.runs, listening_rss_mb=max(rss),
                       heard_differently=len(wrong), wer_percent=100 * errors / words,
                       word_errors=errors, words=words)
        if to_final:
            figures["final_after_speech_s"] = statistics.median(to_final)
        if args.sessions:
            with open(args.sessions, "w") as f:
                for record in records:
                    f.write(json.dumps(record) + "\n")

        if not args.no_silence and not listed:
            quiet = session(tool, f"unix:{rigs[0]}/native", None, rigs[0])
            print(f"listening to silence: {quiet['cpu_s']:.3f} s CPU over "
                  f"{quiet['elapsed_s']:.1f} s = {100 * quiet['cpu_s'] / quiet['elapsed_s']:.2f} % "
                  f"of a core; ended with {quiet['lines'][-1][1]}")
            figures["silence_cpu_percent"] = 100 * quiet["cpu_s"] / quiet["elapsed_s"]

        if args.model == "test" and not listed:
            t, c, probe_rss = probe_against_minimal_c(installed, work)
            print(f"--status: {t:.3f} ms against {c:.3f} ms for a minimal C program "
                  f"(ratio {t / c:.2f}); peak memory {probe_rss:.1f} MB")
            figures.update(probe_ms=t, minimal_c_ms=c, probe_ratio=t / c, probe_rss_mb=probe_rss)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2)
    finally:
        for rig_dir in rigs:
            subprocess.run(["bash", RIG, "down", rig_dir])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
