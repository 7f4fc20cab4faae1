#!/usr/bin/env bash
# A manual page, as configured for the build, clean for mandoc's linter and
# for groff's warnings, which is what `man` renders it with.
# Usage: lint_manual_page.sh PAGE
set -euo pipefail
page="$1"
for tool in mandoc groff; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install mandoc groff-base" >&2; exit 1; }
done
failed=0
# Warnings and worse: mandoc's style notes include pages not installed yet,
# which the pages' cross-references are until the package is.
if ! out="$(mandoc -T lint -W warning -K utf-8 "$page" 2>&1)" || [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  failed=1
fi
if ! out="$(groff -k -T utf8 -ww -z -mandoc "$page" 2>&1)" || [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  failed=1
fi
exit "$failed"
