#!/usr/bin/env bash
# Builds the library and runs every test: the C++ and Java tests of the release build, then both
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and the C++ tests built by Clang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${BRANDOR_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs"
