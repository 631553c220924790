#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
# As root it runs apt-get itself; otherwise it prints the line to run.
set -euo pipefail

# g++-multilib: the 32-bit (i386) build; its GoogleTest is built from the
# sources libgtest-dev ships in /usr/src/googletest.
packages=(cmake ninja-build g++ g++-multilib make pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev libtomlplusplus-dev libcli11-dev python3
          python3-pytest python3-numpy python3-venv python3-pip python3-setuptools python3-matplotlib)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
