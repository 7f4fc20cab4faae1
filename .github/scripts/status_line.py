"""Checks the probe's output: one status line with known words, nothing else.

Usage: status_line.py STDOUT_FILE
"""
import json
import sys

lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert len(lines) == 2 and lines[1] == "", lines
event = json.loads(lines[0])
assert list(event) == ["type", "code", "message"], event
assert event["type"] == "status", event
assert event["code"] in {"not-determined", "denied", "restricted", "authorized", "unknown"}, event
assert event["message"] in {"on-device", "service", "unavailable"}, event
