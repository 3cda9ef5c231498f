#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs the test suite.
#   BUILD_DIR   build folder (default: build)
#   CVN_SANITIZE  "address" (ASan+UBSan) or "thread" (TSan); empty for a plain build
#   CVN_WERROR  ON to fail on warnings
#   CC, CXX     compilers (default: gcc, g++)
#   JOBS        parallel build and test jobs (default: the core count)
set -euo pipefail
cd "$(dirname "$0")/.."

source "$(dirname "$0")/setup.sh"
jobs=${JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
