#!/usr/bin/env python3
"""Rebuilds the accuracy recordings: every sentence of sentences-dev.txt and
sentences-test.txt in every condition, byte for byte the same on every run.

    python3 bench/accuracy/make_recordings.py [--out build/accuracy] [--jobs 8]

Writes <out>/16k/<condition>/<half>-NN.wav (16 kHz mono 16-bit, for the offline
decoder) and <out>/48k/<condition>/<half>-NN.wav (48 kHz stereo 32-bit float,
the live rig's format). Both come from one 16 kHz float master per condition,
so the two carry the same signal and the noise's SNR holds in the band the
decoder hears.

Needs festival with festvox-us-slt-hts and festvox-kallpc16k, espeak-ng and sox.
"""
import argparse
import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HALVES = ("dev", "test")

# How each source voice is made: a shell command writing $WAV from $TEXT.
VOICES = {
    "hts": "echo \"$TEXT\" | text2wave -eval '(voice_cmu_us_slt_arctic_hts)' -o \"$WAV\"",
    "kal": "echo \"$TEXT\" | text2wave -eval '(voice_kal_diphone)' -o \"$WAV\"",
    "espeak-us": "espeak-ng -v en-us -w \"$WAV\" \"$TEXT\"",
    "espeak-gb": "espeak-ng -v en-gb -w \"$WAV\" \"$TEXT\"",
}

# A small, live room: sox's reverb, reverberance 50 %, HF damping 50 %, room
# scale 40 %; dry and wet both kept, as a microphone a metre away hears it.
REVERB = ["reverb", "50", "50", "40"]

# condition: (voice, reverb or not, noise kind or None, SNR in dB)
CONDITIONS = {
    "hts": ("hts", False, None, None),
    "kal": ("kal", False, None, None),
    "espeak-us": ("espeak-us", False, None, None),
    "espeak-gb": ("espeak-gb", False, None, None),
    "hts-white-20": ("hts", False, "whitenoise", 20),
    "hts-white-10": ("hts", False, "whitenoise", 10),
    "hts-pink-20": ("hts", False, "pinknoise", 20),
    "hts-pink-10": ("hts", False, "pinknoise", 10),
    "hts-reverb": ("hts", True, None, None),
    # The room the first measurements used: reverberation and pink noise.
    "hts-room": ("hts", True, "pinknoise", 15),
}


def sentences():
    out = []
    for half in HALVES:
        with open(os.path.join(HERE, f"sentences-{half}.txt"), encoding="utf-8") as f:
            lines = [line.strip() for line in f if line.strip()]
        out += [(f"{half}-{i:02d}", text) for i, text in enumerate(lines, 1)]
    return out


def sox(*args):
    # -R: repeatable dither and noise, so every run writes the same bytes.
    subprocess.run(["sox", "-R", "-V1", *args], check=True)


def rms(path):
    result = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True, check=True)
    match = re.search(r"RMS\s+amplitude:\s+([0-9.eE+-]+)", result.stderr)
    return float(match.group(1))


def samples(path):
    result = subprocess.run(["soxi", "-s", path], capture_output=True, text=True, check=True)
    return int(result.stdout)


def make_source(voice, sid, text, raw_dir):
    wav = os.path.join(raw_dir, voice, sid + ".wav")
    env = dict(os.environ, TEXT=text, WAV=wav)
    subprocess.run(["sh", "-c", VOICES[voice]], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Every voice at 16 kHz mono float, its peak at -6 dBFS: room for noise
    # without clipping, and one level for all.
    master = os.path.join(raw_dir, voice, sid + ".16k.wav")
    sox(wav, "-e", "floating-point", "-b", "32", master, "channels", "1", "rate", "-v", "16000",
        "gain", "-n", "-6")
    return master


def make_condition(condition, sid, raw_dir, out):
    voice, reverb, noise, snr = CONDITIONS[condition]
    src = os.path.join(raw_dir, voice, sid + ".16k.wav")
    work = os.path.join(raw_dir, condition)
    os.makedirs(work, exist_ok=True)
    master = src
    if reverb:
        master = os.path.join(work, sid + ".reverb.wav")
        sox(src, "-e", "floating-point", "-b", "32", master, *REVERB, "channels", "1",
            "gain", "-n", "-6")
    if noise:
        n = samples(master)
        noise_wav = os.path.join(work, sid + ".noise.wav")
        sox("-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", noise_wav,
            "synth", f"{n}s", noise, "vol", "0.5")
        # SNR over the whole recording, the short silences festival leaves at
        # the edges included.
        gain = rms(master) / rms(noise_wav) / (10 ** (snr / 20))
        mixed = os.path.join(work, sid + ".mixed.wav")
        sox("-m", "-v", "1", master, "-v", f"{gain:.6f}", noise_wav,
            "-e", "floating-point", "-b", "32", mixed)
        master = mixed
    low = os.path.join(out, "16k", condition, sid + ".wav")
    high = os.path.join(out, "48k", condition, sid + ".wav")
    sox(master, "-e", "signed-integer", "-b", "16", low)
    sox(master, "-e", "floating-point", "-b", "32", high, "rate", "-v", "48000",
        "channels", "2")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "accuracy"))
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--conditions", default=",".join(CONDITIONS),
                        help="comma-separated subset of: " + ", ".join(CONDITIONS))
    args = parser.parse_args()
    conditions = args.conditions.split(",")
    for c in conditions:
        if c not in CONDITIONS:
            sys.exit(f"unknown condition {c}")
    for tool in ("sox", "soxi", "text2wave", "espeak-ng"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (apt-get install sox festival espeak-ng ...)")
    items = sentences()
    voices = sorted({CONDITIONS[c][0] for c in conditions})
    for half in ("16k", "48k"):
        for c in conditions:
            d = os.path.join(args.out, half, c)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
    with tempfile.TemporaryDirectory(dir=args.out) as raw_dir:
        for v in voices:
            os.makedirs(os.path.join(raw_dir, v))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            list(pool.map(lambda job: make_source(job[0], *job[1], raw_dir),
                          [(v, item) for v in voices for item in items]))
            list(pool.map(lambda job: make_condition(job[0], job[1], raw_dir, args.out),
                          [(c, sid) for c in conditions for sid, _ in items]))
    seconds = sum(samples(os.path.join(args.out, "16k", conditions[0], sid + ".wav"))
                  for sid, _ in items) / 16000
    print(f"{len(conditions)} conditions x {len(items)} sentences in {args.out} "
          f"({seconds:.0f} s of audio in '{conditions[0]}')")


if __name__ == "__main__":
    main()
