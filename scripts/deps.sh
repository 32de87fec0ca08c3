#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing: the optimised and
# sanitizer builds by default, the fuzz targets with the argument "fuzz".
set -euo pipefail
case "${1:-build}" in
  build) packages=(g++ cmake ninja-build libgtest-dev libbenchmark-dev git libcli11-dev libzstd-dev
                   llvm-14-tools python3 clang-format pybind11-dev python3-dev python3-numpy
                   python3-pytest python3-distributed python3-matplotlib) ;;
  fuzz) packages=(cmake ninja-build clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev
                  libclang-rt-16-dev) ;;
  *) echo "usage: $0 [build|fuzz]" >&2; exit 2 ;;
esac
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
