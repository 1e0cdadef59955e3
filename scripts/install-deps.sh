#!/usr/bin/env bash
# Installs everything needed to build and test the manager on a fresh Debian machine.
# Run as root; safe to run again: it only calls apt-get when a package is missing.
set -euo pipefail

# The format check runs the clang-format of this version: another one lays some code out
# differently, and every file would read as unformatted.
clang_format_version=14

packages=(
  g++ cmake make pkg-config "clang-format-$clang_format_version"
  libgtest-dev googletest libbenchmark-dev
  libzthread-dev libtinyxml-dev libminizip-dev zlib1g-dev
  # The journal's tests give a file system another device number through loop devices.
  mount e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
