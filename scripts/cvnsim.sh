#!/usr/bin/env bash
# Builds cvnsim (installing what the build needs) and runs it; with no
# arguments, its default scenario: a virtual phone connects to the PC and
# plays 10 s of the test signal to it; the audio service plays it on the PC's
# virtual speakers, whose sound goes to out/speakers.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh >/dev/null
cmake --build "$build" --target cvnsim -j "$(nproc)" >/dev/null
if [ $# -eq 0 ]; then set -- play --to pc; fi
exec "$build/tools/cvnsim/cvnsim" "$@"
