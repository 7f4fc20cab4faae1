#!/usr/bin/env python3
"""Plays the accuracy recordings through builds of the live tool, one sentence
a session, and prints per build and condition the word error rate of the
finals, end of speech to `final`, CPU while speaking and onset to the first
`partial`.

    python3 bench/accuracy/live.py --half test --tool built-in=PATH [--tool NAME=PATH ...]
                                   [--conditions hts,kal,...] [--jobs 6] [--force]

Each PATH is a build of voice-input-with-large-model (build/<preset>/platform/
linux/) with the decoder settings of NAME. The 48 kHz stereo float recordings
of make_recordings.py are played into virtual microphones of that format by
bench/measure_listening.py --list, --jobs sessions at once; the speech's onset
and end are read from the clean voice's recording, which the noisy and
reverberant ones are made from. Results are kept in <out>/live/<half>/<NAME>/
and reused unless --force.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from make_recordings import CONDITIONS  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "bench"))
from measure_listening import speech_bounds  # noqa: E402


def tail_s(out, record):
    """Seconds from the end of speech to the end of the recording: the noise or
    the reverberation after the last word, which the voice detector may still
    take for speech."""
    condition = os.path.basename(os.path.dirname(record["recording"]))
    name = os.path.basename(record["recording"])
    with wave.open(os.path.join(out, "16k", condition, name)) as w:
        length = w.getnframes() / w.getframerate()
    _, end = speech_bounds(os.path.join(out, "16k", CONDITIONS[condition][0], name))
    return length - end


def write_list(out, half, condition, path):
    with open(os.path.join(HERE, f"sentences-{half}.txt"), encoding="utf-8") as f:
        sentences = [line.strip() for line in f if line.strip()]
    voice = CONDITIONS[condition][0]
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(sentences, 1):
            sid = f"{half}-{i:02d}.wav"
            f.write(f"{out}/48k/{condition}/{sid}\t{text}\t{out}/16k/{voice}/{sid}\n")


def run(args, name, tool, condition):
    folder = os.path.join(args.out, "live", args.half, name)
    os.makedirs(folder, exist_ok=True)
    figures = os.path.join(folder, condition + ".json")
    sessions = os.path.join(folder, condition + ".jsonl")
    if os.path.exists(figures) and not args.force:
        return
    listing = os.path.join(folder, condition + ".list")
    write_list(args.out, args.half, condition, listing)
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "measure_listening.py"),
                    "--model", "large", "--tool", tool, "--list", listing,
                    "--jobs", str(args.jobs), "--json", figures + ".part",
                    "--sessions", sessions], check=True, stdout=subprocess.DEVNULL)
    os.replace(figures + ".part", figures)


def summary(out, records):
    errors = sum(r["errors"] for r in records)
    words = sum(r["words"] for r in records)
    finals = [r["final_after_speech_s"] for r in records if "final_after_speech_s" in r]
    after_audio = [r["final_after_speech_s"] - tail_s(out, r) for r in records
                   if "final_after_speech_s" in r]
    cpu = [r["speaking_cpu_percent"] for r in records
           if r["delay_s"] == 1.0 and "speaking_cpu_percent" in r]
    first = [r["first_partial_s"] for r in records if r["delay_s"] == 0.0 and "first_partial_s" in r]
    missing = sum(1 for r in records if "final_after_speech_s" not in r)
    med = lambda xs: statistics.median(xs) if xs else float("nan")  # noqa: E731
    p90 = lambda xs: sorted(xs)[int(0.9 * (len(xs) - 1))] if xs else float("nan")  # noqa: E731
    return {"wer": 100 * errors / words if words else float("nan"), "final": med(finals),
            "final_p90": p90(finals), "after_audio": med(after_audio), "cpu": med(cpu), "first": med(first),
            "first_max": max(first) if first else float("nan"), "missing": missing}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--half", choices=("dev", "test"), required=True)
    parser.add_argument("--tool", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--conditions", default=",".join(CONDITIONS))
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "accuracy"))
    parser.add_argument("--force", action="store_true")
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    tools = [t.split("=", 1) for t in args.tool]
    conditions = args.conditions.split(",")
    for condition in conditions:
        if condition not in CONDITIONS:
            sys.exit(f"unknown condition {condition}")
    # Builds alternate within each condition, so the machine's load falls on each alike.
    for condition in conditions:
        for name, tool in tools:
            run(args, name, os.path.abspath(tool), condition)
            print(f"{name} {condition} done", file=sys.stderr)

    print("| setting | condition | WER live | end of speech to final, median / p90 "
          "| end of the recording to final, median "
          "| CPU while speaking, median | first partial after onset, median / max |")
    print("|---|---|---|---|---|---|---|")
    for name, _ in tools:
        pooled = []
        for condition in conditions + ["all"]:
            if condition == "all":
                records = pooled
            else:
                path = os.path.join(args.out, "live", args.half, name, condition + ".jsonl")
                with open(path) as f:
                    records = [json.loads(line) for line in f]
                pooled += records
            s = summary(args.out, records)
            note = f" ({s['missing']} without a final)" if s["missing"] else ""
            print(f"| {name} | {condition} | {s['wer']:.1f}{note} | {s['final']:.2f} / "
                  f"{s['final_p90']:.2f} s | {s['after_audio']:.2f} s | {s['cpu']:.1f} % | {s['first']:.2f} / "
                  f"{s['first_max']:.2f} s |")


if __name__ == "__main__":
    main()
