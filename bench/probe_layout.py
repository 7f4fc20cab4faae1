#!/usr/bin/env python3
"""Writes platform/linux/probe_layout.ld from what `voice-input --status` runs.

Each page of code the probe touches costs a page fault, and with the
function sections of the whole link spread over 700 KB the probe's fifty-odd
functions touched a window of pages each. The layout puts the input sections
they lie in, in the order they first run, into one output section before
.text, so that they share a few pages.

Runs the build's tool under valgrind's lackey, which names every block of code
it runs, and finds each block's input section in the link map the build writes
beside the tool (voice-input.map). Sections of a whole object (an archive's
member built without function sections) are named with their archive and
member. Names that later stop matching anything are harmless: the linker skips
them, and the probe is merely slower until the layout is written again. (Its
read-only data laid out the same way, after .rodata, spared no page fault.)

Usage: bench/probe_layout.py [--build build/release] [--output FILE]
"""

import argparse
import bisect
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where valgrind's amd64 loader maps a position-independent executable.
VALGRIND_PIE_BASE = 0x108000


def input_sections(map_path):
    """(address, size, section, file) of each .text input section the link kept."""
    sections = []
    lines = open(map_path, encoding="utf-8", errors="replace").read().splitlines()
    in_memory_map = False
    pending = None
    for line in lines:
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        one_line = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if one_line:
            name, address, size, source = one_line.groups()
            sections.append((int(address, 16), int(size, 16), name, source))
            pending = None
            continue
        alone = re.match(r"^ (\.text\S*)$", line)
        if alone:
            pending = alone.group(1)
            continue
        continued = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if pending and continued:
            address, size, source = continued.groups()
            sections.append((int(address, 16), int(size, 16), pending, source))
        pending = None
    return sorted(s for s in sections if s[1] > 0)


def pattern(section, source):
    """The linker script's name for `section` of `source`."""
    if section not in (".text", ".text.startup", ".text.hot", ".text.unlikely"):
        return f"*({section})"  # a function's own section names it well enough
    member = re.match(r"^(?:.*/)?([^/()]+\.a)\(([^()]+)\)$", source)
    if member:
        return f"*{member.group(1)}:{member.group(2)}({section})"
    return f"*{os.path.basename(source)}({section})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--output", default=os.path.join(ROOT, "platform", "linux",
                                                         "probe_layout.ld"))
    args = parser.parse_args()
    tool = os.path.join(args.build, "voice-input")
    link_map = tool + ".map"
    for path in (tool, link_map):
        if not os.path.exists(path):
            sys.exit(f"probe_layout: {path} is missing; build the release preset first")
    if not shutil.which("valgrind"):
        sys.exit("probe_layout: valgrind is missing (apt-get install valgrind)")

    sections = input_sections(link_map)
    starts = [s[0] for s in sections]
    trace = subprocess.run(["valgrind", "--tool=lackey", "--trace-superblocks=yes",
                            # Each callee a block of its own: else a small one is
                            # folded into its caller and goes unseen.
                            "--vex-guest-chase=no", tool, "--status"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    order, seen = [], set()
    for line in trace.splitlines():
        fields = line.split()
        if len(fields) != 2 or fields[0] != "SB":
            continue
        address = int(fields[1], 16) - VALGRIND_PIE_BASE
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= sections[i][0] + sections[i][1]:
            continue  # the loader, the C library, or a section outside .text
        entry = pattern(sections[i][2], sections[i][3])
        if entry not in seen:
            seen.add(entry)
            order.append(entry)
    if not order:
        sys.exit("probe_layout: no block of the tool's code was seen; "
                 "is the executable position-independent, and the map its own?")

    with open(args.output, "w", encoding="utf-8") as f:
        f.write("/* The code `voice-input --status` runs, in the order it first runs, on a few\n"
                "   pages of its own: written by bench/probe_layout.py (bench/README.md).\n"
                "   Augments the linker's own script. */\n"
                "SECTIONS\n{\n  .text.probe :\n  {\n")
        for entry in order:
            f.write(f"    {entry}\n")
        f.write("  }\n}\nINSERT BEFORE .text;\n")
    print(f"probe_layout: {len(order)} sections into {os.path.relpath(args.output, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
