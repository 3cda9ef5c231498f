#!/usr/bin/env bash
# Runs cvnsim on its default scenario once it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f tools/cvnsim/CMakeLists.txt ]; then
  echo "cvnsim is not built yet: it arrives with the virtual world (radio and remote devices)." >&2
  exit 1
fi
