#!/usr/bin/env bash
# Installs what the build needs, from Debian's packages, when it is missing. Safe to run again.
# With --bench it also installs Bullet, the peer engine the benchmark compares with (scripts/bench.sh
# asks for it; the build and the tests never need it).
set -euo pipefail

if [ "$(uname -s)" != "Linux" ]; then
  echo "setup: on $(uname -s) install cmake, ninja, Clang, a JDK, oneTBB, GoogleTest, Google Benchmark and JUnit 5 by hand" >&2
  exit 0
fi

packages=(g++ clang cmake ninja-build default-jdk-headless libtbb-dev googletest libgtest-dev libbenchmark-dev junit5
          binutils)
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbullet-dev pkg-config)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A JDK from another package serves as well as default-jdk-headless.
if command -v javac >/dev/null 2>&1; then
  missing=("${missing[@]/default-jdk-headless}")
fi
missing=($(printf '%s\n' "${missing[@]}" | sed '/^$/d'))
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
