#!/usr/bin/env python3
"""Every performance figure in one table: figure, goal, measured value, status.

Runs what `bash scripts/test.sh release` built; builds nothing itself:
the Google Benchmark binary (result path, tap, decoding, stop signal), the
timer-lateness program on the real main queue,
bench/measure_listening.py (Linux sessions on a private virtual microphone,
with the test model and with the stand-in large model), the replay tool idle
until its 30 s deadline, the probe against a minimal C program (the median of
five of measure_listening.py's comparisons), and the probe's peak memory. About eight minutes.

Usage: bench/run_all.py [--build build/release] [--no-deadline] [--no-listening]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure_listening import probe_against_minimal_c  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_benchmarks(build):
    binary = os.path.join(build, "bench", "voice_input_bench")
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True,
                         text=True).stdout
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}


def run_timer_lateness(build, no_deadline):
    """Lateness of the 0.9 s item and of the deadline on the real main queue."""
    argv = [os.path.join(build, "bench", "voice_input_timer_lateness"), "--json"]
    if no_deadline:
        argv.append("--no-deadline")
    return json.loads(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)


def time_ms(bench):
    """A benchmark's time per iteration in milliseconds."""
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench["time_unit"]]
    return bench["real_time"] * scale


def replay_idle_percent(build, work):
    """CPU of the replay tool listening with nothing recognized, to its deadline."""
    scenario = os.path.join(work, "idle.json")
    with open(scenario, "w") as f:
        f.write("{}")
    figures = os.path.join(work, "replay.time")
    subprocess.run(["/usr/bin/time", "-f", "%U %S %e", "-o", figures,
                    os.path.join(build, "voice-input-replay"), scenario],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    user, system, elapsed = map(float, open(figures).read().split()[-3:])
    return 100 * (user + system) / elapsed


def probe_ratio(build, work, repeats=5):
    """The probe against a minimal C program: of `repeats` runs of the
    comparison, the one with the median ratio. One run alone wanders by up to
    8 % here (1.11x to 1.28x among nine)."""
    runs = [probe_against_minimal_c(os.path.join(build, "voice-input"), work)[:2]
            for _ in range(repeats)]
    return sorted(runs, key=lambda run: run[0] / run[1])[repeats // 2]


def probe_rss_mb(build, runs=9):
    rss = []
    for _ in range(runs):
        err = subprocess.run(["/usr/bin/time", "-f", "%M", os.path.join(build, "voice-input"),
                              "--status"], capture_output=True, text=True).stderr
        rss.append(int(err.split()[-1]) / 1024)
    return statistics.median(rss)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--no-deadline", action="store_true",
                        help="skip the 30 s timer's lateness")
    parser.add_argument("--no-listening", action="store_true",
                        help="skip bench/measure_listening.py (rows 6b, 7, 8, 10, 11)")
    args = parser.parse_args()
    for name in ("voice-input", "voice-input-replay", os.path.join("bench", "voice_input_bench"),
                 os.path.join("bench", "voice_input_timer_lateness")):
        if not os.access(os.path.join(args.build, name), os.X_OK):
            sys.exit(f"run_all: {name} is not built; run: bash scripts/test.sh release")

    rows = []

    def row(number, figure, goal, value, met):
        status = "report" if met is None else ("met" if met else "MISSED")
        rows.append((number, figure, goal, value, status))

    with tempfile.TemporaryDirectory(prefix="voice-input-run-all.") as work:
        print("run_all: benchmarks ...", file=sys.stderr)
        b = run_benchmarks(args.build)
        print("run_all: timer lateness ...", file=sys.stderr)
        timers = run_timer_lateness(args.build, args.no_deadline)
        listening, large = {}, {}
        if not args.no_listening:
            for model, extra, figures in (("test", [], listening),
                                          ("large", ["--no-silence"], large)):
                print(f"run_all: listening sessions, {model} model ...", file=sys.stderr)
                out = os.path.join(work, f"listening-{model}.json")
                subprocess.run([sys.executable, os.path.join(ROOT, "bench", "measure_listening.py"),
                                "--build", args.build, "--model", model, "--json", out] + extra,
                               check=True, stdout=sys.stderr)
                figures.update(json.load(open(out)))
        print("run_all: replay tool to its deadline ...", file=sys.stderr)
        idle = replay_idle_percent(args.build, work)
        print("run_all: the probe against a minimal C program ...", file=sys.stderr)
        probe_ms, minimal_ms = probe_ratio(args.build, work)
        rss = probe_rss_mb(args.build)

    ratio = probe_ms / minimal_ms
    row(1, "probe start-up vs minimal C, median of 5", "<= 1.2x",
        f"{ratio:.2f}x ({probe_ms:.2f} / {minimal_ms:.2f} ms)", ratio <= 1.2)
    row(2, "probe peak RSS", "<= 4 MB", f"{rss:.1f} MB", rss <= 4)
    for name, label in (("Latin4000", "Latin, 4000"), ("Cyrillic4000", "Cyrillic, 4000"),
                        ("EmojiAndMarks4000", "emoji + marks, 4000")):
        us = time_ms(b[f"BM_ResultPath{name}"]) * 1000
        row(3, f"result path, {label}", "<= 20 us", f"{us:.1f} us", us <= 20)
    us = time_ms(b["BM_ResultPathMixed1000000"]) * 1000
    row(3, "result path, 10^6 characters", "report", f"{us:.0f} us", None)
    for name, label in (("BM_TapFakeRequest", "fake"), ("BM_TapPocketSphinxRequest", "Linux")):
        if name not in b:
            continue
        ns = time_ms(b[name]) * 1e6
        allocs = b[name]["allocs_per_buffer"]
        row(4, f"tap per buffer, {label} request", "0 allocs, <= 100 ns",
            f"{allocs:.2f} allocs, {ns:.0f} ns", allocs == 0 and ns <= 100)
    s = timers["silence"]
    row(5, "0.9 s item lateness", "p99 <= 2 ms",
        f"p99 {s['p99_ms']:.3f} ms (p50 {s['p50_ms']:.3f}, n {s['samples']:.0f})",
        s["p99_ms"] <= 2)
    if "deadline" in timers:
        d = timers["deadline"]
        row(5, "30 s item lateness", "<= 5 ms",
            f"max {d['max_ms']:.3f} ms (p50 {d['p50_ms']:.3f}, n {d['samples']:.0f})",
            d["max_ms"] <= 5)
    row(6, "idle CPU, replay tool, 30 s", "< 0.1 %", f"{idle:.3f} %", idle < 0.1)
    if "silence_cpu_percent" in listening:
        cpu = listening["silence_cpu_percent"]
        row(6, "idle CPU, Linux decoding silence", "< 1 %", f"{cpu:.2f} %", cpu < 1)
    if listening:
        row(7, "listening peak RSS", "report", f"{listening['listening_rss_mb']:.1f} MB", None)
        if "final_after_speech_s" in listening:
            t = listening["final_after_speech_s"]
            row(8, "end of speech to final, median", "<= 1.1 s",
                f"{t:.2f} s ({listening['heard_differently']} of {listening['sessions']} "
                "heard differently)", t <= 1.1)
    for name, label in (("BM_StopSignalAfterReady", "after ready"),
                        ("BM_StopSignalWhileTalking", "while results arrive")):
        ms = time_ms(b[name])
        row(9, f"stop signal to terminal line, {label} (mean)", "<= 50 ms", f"{ms:.3f} ms",
            ms <= 50)
    for name in ("BM_DecodeMono16kInt16", "BM_DecodeStereo48kFloat"):
        if name in b:
            rtf = b[name]["rtf"]
            row("-", f"decoding real-time factor, {name[9:]}", "<= 0.05", f"{rtf:.3f}",
                rtf <= 0.05)

    # Goals that hold for both models.
    for label, figures in (("test model", listening), ("large model", large)):
        if "speaking_cpu_percent" in figures:
            cpu = figures["speaking_cpu_percent"]
            row(10, f"CPU while speaking, {label} (median)", "<= 35 %",
                f"{cpu:.1f} % ({figures.get('speaking_cpu_at_ready_percent', 0):.1f} % "
                "when speech starts at ready)", cpu <= 35)
        if "first_partial_after_load_s" in figures:
            t = figures["first_partial_after_load_s"]
            row(11, f"first partial after onset, speech 1 s after ready, {label}", "<= 0.4 s",
                f"{t:.2f} s", t <= 0.4)
        if "first_partial_at_ready_s" in figures:
            t = figures["first_partial_at_ready_s"]
            row(11, f"first partial after onset, speech at ready, {label}", "<= 1.0 s",
                f"{t:.2f} s", t <= 1.0)
    if large:
        if "final_after_speech_s" in large:
            t = large["final_after_speech_s"]
            row(8, "end of speech to final, median, large model", "<= 1.1 s", f"{t:.2f} s",
                t <= 1.1)
        row(7, "listening peak RSS, large model", "report",
            f"{large['listening_rss_mb']:.1f} MB", None)
        row(12, "word error rate through the live path, large model", "report",
            f"{large['wer_percent']:.1f} % ({large['sessions']} sentences)", None)
    if "BM_LargeModelBuiltInSettings" in b:
        ours, defaults = b["BM_LargeModelBuiltInSettings"], b["BM_LargeModelLibraryDefaults"]
        worse = ours["wer_percent"] - defaults["wer_percent"]
        row(12, "decoding real-time factor, large model, offline", "<= 0.3, WER <= defaults + 1",
            f"{ours['rtf']:.3f}, WER {ours['wer_percent']:.1f} % (library defaults: "
            f"{defaults['rtf']:.3f}, WER {defaults['wer_percent']:.1f} %)",
            ours["rtf"] <= 0.3 and worse <= 1)
        row(12, "large model load (task start-up), mean of 5", "report",
            f"{time_ms(b['BM_LargeModelTaskStartUp']):.0f} ms", None)
        lag = b["BM_LargeModelLaggingThreeTimes"]
        row(13, "25 s utterance decoded 3x slower than real time", "no audio dropped, no word lost",
            f"{lag['frames_dropped']:.0f} frames dropped, {lag['words_lost']:.0f} of "
            f"{lag['words_by_deadline']:.0f} words lost",
            lag["frames_dropped"] == 0 and lag["words_lost"] == 0)

    widths = [max(len(str(r[i])) for r in rows + [("#", "figure", "goal", "measured", "status")])
              for i in range(5)]
    for r in [("#", "figure", "goal", "measured", "status")] + rows:
        print(" | ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    return 1 if any(r[4] == "MISSED" for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
