#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root; otherwise prints the
# apt-get line and stops) and configures the build folder.
#   BUILD_DIR   build folder (default: build)
#   CVN_SANITIZE  "address" (ASan+UBSan) or "thread" (TSan); empty for a plain build
#   CVN_WERROR  ON to fail on warnings
#   CC, CXX     compilers (default: gcc, g++)
set -euo pipefail
cd "$(dirname "$0")/.."

# tshark decodes the captures in the analyser test; ccache makes rebuilds cheap;
# libpulse-dev gives the wave output live sound (cvnsim --realtime); lldb opens
# the service's crash dumps in the crash dump test; mingw-w64-common holds the
# ntstatus.h that scripts/gen_ntstatus_names.py reads.
packages=(cmake ninja-build g++ pkg-config ccache tshark libsbc-dev libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev libpulse-dev lldb mingw-w64-common)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    echo "missing packages; run as root:"
    echo "  apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

build=${BUILD_DIR:-build}
asan=OFF; tsan=OFF; bench=ON
case "${CVN_SANITIZE:-}" in
  address) asan=ON; bench=OFF ;;
  thread) tsan=ON; bench=OFF ;;
  "") ;;
  *) echo "CVN_SANITIZE must be address or thread" >&2; exit 2 ;;
esac

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_C_COMPILER="${CC:-gcc}" -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
  -DCVN_ASAN=$asan -DCVN_TSAN=$tsan -DCVN_BENCH=$bench -DCVN_WERROR="${CVN_WERROR:-OFF}"
