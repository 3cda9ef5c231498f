#!/usr/bin/env bash
# Compiles the user-mode deliverables for the real OS with mingw-w64 against
# the OS's own headers: the service and the library as 64-bit code, the
# installer as 32-bit code. Installs the cross compilers as root when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64 g++-mingw-w64-i686)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    echo "missing packages; run as root:"
    echo "  apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

flags=(-std=c++20 -Wall -Wextra -Werror -I. -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00)
failed=0
compile() {  # compiler, source
  if "$1" "${flags[@]}" -c "$2" -o /dev/null; then
    echo "ok   $2 ($1)"
  else
    echo "FAIL $2 ($1)"
    failed=1
  fi
}

# The facade alone, for both targets.
probe=$(mktemp --suffix=.cc)
trap 'rm -f "$probe"' EXIT
echo '#include "platform/win32/win32.h"' >"$probe"
compile x86_64-w64-mingw32-g++ "$probe"
compile i686-w64-mingw32-g++ "$probe"

for dir in service avrcpctrl; do
  [ -d "$dir" ] || continue
  while IFS= read -r f; do compile x86_64-w64-mingw32-g++ "$f"; done < <(find "$dir" -name '*.cc' | sort)
done
# The library as the 64-bit DLL it ships as: its exports by their own names.
if [ -d avrcpctrl ]; then
  out=$(mktemp -d)
  if x86_64-w64-mingw32-g++ "${flags[@]}" -shared -o "$out/RarOrodeDuror.dll" avrcpctrl/*.cc \
      -static-libgcc -static-libstdc++ -lole32 -loleaut32 -lwbemuuid -ladvapi32; then
    exports=$(x86_64-w64-mingw32-objdump -p "$out/RarOrodeDuror.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -c '^\s*\[ *[0-9]')
    echo "ok   RarOrodeDuror.dll (x86_64-w64-mingw32-g++, $exports exports)"
  else
    echo "FAIL RarOrodeDuror.dll (x86_64-w64-mingw32-g++)"
    failed=1
  fi
  rm -rf "$out"
fi
if [ -d install ]; then
  while IFS= read -r f; do compile i686-w64-mingw32-g++ "$f"; done < <(find install -name '*.cc' | sort)
fi
exit $failed
