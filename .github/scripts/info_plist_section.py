"""Checks that otool's dump of __TEXT,__info_plist holds platform/Info.plist.

Usage: info_plist_section.py OTOOL_OUTPUT INFO_PLIST
"""
import sys

# otool prints hex bytes, or on arm64 little-endian 32-bit words.
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert any("(__TEXT,__info_plist)" in line for line in lines), "no __info_plist section"
data = bytearray()
for line in lines:
    fields = line.split()
    if len(fields) < 2 or not all(c in "0123456789abcdefABCDEF" for c in fields[0]):
        continue
    for token in fields[1:]:
        data += bytes.fromhex(token)[::-1] if len(token) > 2 else bytes.fromhex(token)
expected = open(sys.argv[2], "rb").read()
# A last partial word may show bytes past the section's end.
assert bytes(data[: len(expected)]) == expected, "the section is not platform/Info.plist"
