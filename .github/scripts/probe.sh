#!/usr/bin/env bash
# Runs the status probe of the binary given ($@: a prefix such as
# `arch -x86_64` may come first) and checks its line, status and silence.
set -uo pipefail
"$@" --status > status.out 2> status.err
status=$?
cat status.out
set -e
test "$status" -eq 0
test ! -s status.err
python3 "$(dirname "$0")/status_line.py" status.out
