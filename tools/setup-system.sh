#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing:
# Eigen 3.4 (headers), GoogleTest and Google Benchmark (C++ tests and benches),
# valgrind (the memcheck run of make check), clang with its sanitizer and
# libFuzzer runtimes (the fuzz targets), Chromium (the browser test of the
# documentation site, run headless).
set -euo pipefail
packages=(libeigen3-dev libgtest-dev libbenchmark-dev g++ make valgrind clang libclang-rt-14-dev chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "setup-system.sh: missing Debian packages: ${missing[*]}" >&2
  echo "  run this command as root, or install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || { echo "setup-system.sh: apt-get update failed (no access to the Debian mirrors?)" >&2; exit 1; }
apt-get install -y -qq "${missing[@]}" >/dev/null || {
  echo "setup-system.sh: apt-get install ${missing[*]} failed" >&2; exit 1; }
