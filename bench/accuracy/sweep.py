#!/usr/bin/env python3
"""Runs the library's decoder over the accuracy recordings with named flag
sets and prints word error rate per condition, decoding CPU per audio second
and the cost of the last close of each sentence.

    python3 bench/accuracy/sweep.py --half dev [--settings defaults,built-in,...]
    python3 bench/accuracy/sweep.py --half dev --flags 'mine=-maxhmmpf 8000 -maxwpf 20'
    python3 bench/accuracy/sweep.py --list

Recordings come from make_recordings.py (<out>/16k/...). Each setting's
results are kept in <out>/results/<half>/<setting>.jsonl and reused unless
--force; the table is printed as Markdown. At most --jobs decoder processes run
at once (8 by default), each loading the model once and decoding a share of
the files one after another, on one thread.

--decoder continuous decodes each file with pocketsphinx_continuous -infile
instead of build/accuracy/decode_files (same model and flags; the library
segments the file itself; no timings): a cross-check of the error rates.
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from make_recordings import CONDITIONS  # noqa: E402
from wer import errors  # noqa: E402

MODEL = "/usr/share/pocketsphinx/model/en-us"

# Named flag sets. Library defaults for reference: -maxhmmpf 30000 -maxwpf -1
# -fwdflat yes -bestpath yes -beam 1e-48 -wbeam 7e-29 -pbeam 1e-48
# -fwdflatbeam 1e-64 -fwdflatwbeam 7e-29 -pl_window 5.
SETTINGS = {
    "defaults": "",
    "built-in": "-maxhmmpf 3000 -maxwpf 5 -fwdflat no",
    # each of the three alone, and the two limits together
    "fwdflat-no": "-fwdflat no",
    "hmm3000": "-maxhmmpf 3000",
    "wpf5": "-maxwpf 5",
    "limits": "-maxhmmpf 3000 -maxwpf 5",
    # The histogram limits at other values; on top of them, the second pass,
    # the beams and the lookahead one at a time (with the library's own
    # 30,000 HMMs each run costs three times as much, and the limits are
    # what bounds the CPU on noisy speech).
    "h5k": "-maxhmmpf 5000 -maxwpf 5",
    "h10k": "-maxhmmpf 10000 -maxwpf 5",
    "h5k-noflat": "-maxhmmpf 5000 -maxwpf 5 -fwdflat no",
    "h10k-noflat": "-maxhmmpf 10000 -maxwpf 5 -fwdflat no",
    "h5k-flat40": "-maxhmmpf 5000 -maxwpf 5 -fwdflatbeam 1e-40 -fwdflatwbeam 1e-20",
    "h5k-flat30": "-maxhmmpf 5000 -maxwpf 5 -fwdflatbeam 1e-30 -fwdflatwbeam 1e-15",
    "h5k-bestpath-no": "-maxhmmpf 5000 -maxwpf 5 -bestpath no",
    "h5k-beam60": "-maxhmmpf 5000 -maxwpf 5 -beam 1e-60",
    "h5k-beam40": "-maxhmmpf 5000 -maxwpf 5 -beam 1e-40",
    "h5k-wbeam20": "-maxhmmpf 5000 -maxwpf 5 -wbeam 1e-20",
    "h5k-pbeam40": "-maxhmmpf 5000 -maxwpf 5 -pbeam 1e-40",
    "h5k-pl0": "-maxhmmpf 5000 -maxwpf 5 -pl_window 0",
    "h5k-pl10": "-maxhmmpf 5000 -maxwpf 5 -pl_window 10",
    # Without the flat pass, the first pass given more room instead.
    "h10k-any-noflat": "-maxhmmpf 10000 -fwdflat no",
    "h20k-any-noflat": "-maxhmmpf 20000 -fwdflat no",
    "h10k-noflat-beam60": "-maxhmmpf 10000 -maxwpf 5 -fwdflat no -beam 1e-60",
    "h10k-wpf10-noflat-beam60": "-maxhmmpf 10000 -maxwpf 10 -fwdflat no -beam 1e-60",
    "h10k-noflat-pl0": "-maxhmmpf 10000 -maxwpf 5 -fwdflat no -pl_window 0",
    "h10k-noflat-beam60-pl0": "-maxhmmpf 10000 -maxwpf 5 -fwdflat no -beam 1e-60 -pl_window 0",
}

# What is reported on the test half.
FINALISTS = ["defaults", "built-in", "h10k-wpf10-noflat-beam60", "h10k-any-noflat", "h5k-pl0"]


def build_decoder(out):
    source = os.path.join(HERE, "decode_files.cpp")
    binary = os.path.join(out, "decode_files")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "pocketsphinx"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["g++", "-std=c++20", "-O2", "-o", binary, source, *flags], check=True)
    return binary


def references(half):
    with open(os.path.join(HERE, f"sentences-{half}.txt"), encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.strip()]
    return {f"{half}-{i:02d}": text for i, text in enumerate(lines, 1)}


def run_shard(binary, flags, files):
    result = subprocess.run([binary, *flags.split()], input="\n".join(files) + "\n",
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"decode_files {flags}: {result.stderr.strip()}")
    return [json.loads(line) for line in result.stdout.splitlines()]


def run_continuous(flags, path):
    result = subprocess.run(
        ["pocketsphinx_continuous", "-infile", path, "-hmm", f"{MODEL}/en-us",
         "-lm", f"{MODEL}/en-us.lm.bin", "-dict", f"{MODEL}/cmudict-en-us.dict",
         "-logfn", "/dev/null", *flags.split()], capture_output=True, text=True, check=True)
    return [{"file": path, "text": " ".join(result.stdout.split()), "audio_s": 0,
             "cpu_s": 0, "final_cpu_s": 0, "final_wall_s": 0}]


def files_of(out, half, conditions):
    refs = references(half)
    return [os.path.join(out, "16k", c, sid + ".wav") for c in conditions for sid in refs]


def sweep(args, settings, conditions):
    binary = build_decoder(args.out) if args.decoder == "library" else None
    results_dir = os.path.join(args.out, "results", args.half + ("-continuous" if binary is None else ""))
    os.makedirs(results_dir, exist_ok=True)
    todo = [name for name in settings
            if args.force or not os.path.exists(os.path.join(results_dir, name + ".jsonl"))]
    files = files_of(args.out, args.half, conditions)
    for f in files:
        if not os.path.exists(f):
            sys.exit(f"{f} is missing: run bench/accuracy/make_recordings.py first")
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {}
        for name in todo:
            if binary is None:
                futures[name] = [pool.submit(run_continuous, settings[name], f) for f in files]
            else:
                # Interleaved shares, so each process gets every condition.
                futures[name] = [pool.submit(run_shard, binary, settings[name], files[k::args.jobs])
                                 for k in range(args.jobs)]
        for name in todo:
            rows = [row for f in futures[name] for row in f.result()]
            with open(os.path.join(results_dir, name + ".jsonl"), "w", encoding="utf-8") as out:
                out.write(json.dumps({"setting": name, "flags": settings[name]}) + "\n")
                for row in sorted(rows, key=lambda r: r["file"]):
                    out.write(json.dumps(row) + "\n")
    return results_dir


def summarize(results_dir, half, settings, conditions):
    refs = references(half)
    table = []
    for name in settings:
        with open(os.path.join(results_dir, name + ".jsonl"), encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        rows = {(os.path.basename(os.path.dirname(r["file"])),
                 os.path.basename(r["file"])[:-4]): r for r in lines[1:]}
        per = {}
        total_e = total_n = 0
        for c in conditions:
            e = n = 0
            for sid, text in refs.items():
                de, dn = errors(text, rows[(c, sid)]["text"])
                e, n = e + de, n + dn
            per[c] = 100 * e / n
            total_e, total_n = total_e + e, total_n + n
        timed = [rows[(c, sid)] for c in conditions for sid in refs]
        audio = sum(r["audio_s"] for r in timed)
        finals = sorted(r["final_cpu_s"] for r in timed)
        cpu_of = {}
        for c in conditions:
            mine = [rows[(c, sid)] for sid in refs]
            seconds = sum(r["audio_s"] for r in mine)
            cpu_of[c] = sum(r["cpu_s"] for r in mine) / seconds if seconds else None
        table.append({
            "setting": name, "flags": lines[0]["flags"], "wer": per, "all": 100 * total_e / total_n,
            "words": total_n // len(conditions),
            "cpu": sum(r["cpu_s"] for r in timed) / audio if audio else None,
            "cpu_by_condition": cpu_of,
            "final_median_ms": 1000 * statistics.median(finals),
            "final_p90_ms": 1000 * finals[int(0.9 * (len(finals) - 1))],
        })
    return table


def markdown(table, conditions):
    head = ["setting", "flags", *conditions, "all", "CPU / audio s, all (least - most)",
            "last close, median / p90"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for t in table:
        spread = [v for v in t["cpu_by_condition"].values() if v]
        cpu = f"{t['cpu']:.2f} ({min(spread):.2f} - {max(spread):.2f})" if t["cpu"] else "-"
        close = f"{t['final_median_ms']:.0f} / {t['final_p90_ms']:.0f} ms" if t["cpu"] else "-"
        flags = f"`{t['flags']}`" if t["flags"] else "(none)"
        lines.append("| " + " | ".join([t["setting"], flags, *(f"{t['wer'][c]:.1f}" for c in conditions),
                                        f"**{t['all']:.1f}**", cpu, close]) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--half", choices=("dev", "test"), default="dev")
    parser.add_argument("--settings", help="comma-separated names (default: all named ones on "
                        "the dev half, the finalists on the test half)")
    parser.add_argument("--flags", action="append", default=[], metavar="NAME=FLAGS",
                        help="an extra named flag set; repeatable")
    parser.add_argument("--conditions", default=",".join(CONDITIONS))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "accuracy"))
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--force", action="store_true", help="decode again even if results exist")
    parser.add_argument("--decoder", choices=("library", "continuous"), default="library")
    parser.add_argument("--json", action="store_true", help="print the table as JSON")
    parser.add_argument("--list", action="store_true", help="print the named flag sets")
    args = parser.parse_args()
    if args.jobs > 8:
        sys.exit("at most 8 processes: the machine is shared")
    settings = dict(SETTINGS)
    extra = {}
    for item in args.flags:
        name, _, flags = item.partition("=")
        extra[name] = flags
    settings.update(extra)
    if args.list:
        for name, flags in settings.items():
            print(f"{name:24} {flags}")
        return
    if args.settings:
        names = args.settings.split(",")
    else:
        names = FINALISTS if args.half == "test" else list(SETTINGS)
    names += [n for n in extra if n not in names]
    chosen = {}
    for n in names:
        if n not in settings:
            sys.exit(f"unknown setting {n} (see --list)")
        chosen[n] = settings[n]
    conditions = args.conditions.split(",")
    results_dir = sweep(args, chosen, conditions)
    table = summarize(results_dir, args.half, chosen, conditions)
    print(json.dumps(table, indent=1) if args.json else markdown(table, conditions))


if __name__ == "__main__":
    main()
