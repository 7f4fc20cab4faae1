#!/usr/bin/env bash
# The long run of random model damage: RUNS seeds (default 200) of each kind
# (random bytes in mdef's tables, in a language model's n-gram tables, a
# feat.params value replaced, files and folders swapped while tasks load),
# each task in a process of its own. Every one must end by itself with an
# error or a final, none by a signal; a failing seed prints itself.
#
#   bash scripts/damage-runs.sh [RUNS] [PRESET]    # PRESET: release (default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-200}"
preset="${2:-release}"
VOICE_INPUT_DAMAGE_RUNS="$runs" "build/$preset/platform/linux/voice_input_os_tests" \
  --gtest_filter='RandomModelDamage.*'
