#!/usr/bin/env bash
# Builds the library and runs the demo host from Java: boxes dropped and pushed in a world of two
# charts, two boxes colliding head-on in a world without gravity, then boxes and a sub-level falling
# onto a floor of blocks, drawn into demo.png in the root of the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${BRANDOR_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target vlx_brandor brandor_demo >/dev/null

library=build/release/brandor/src/libvlx_brandor.so
[ "$(uname -s)" = "Darwin" ] && library=build/release/brandor/src/libvlx_brandor.dylib
java_cmd=java
[ -n "${JAVA_HOME:-}" ] && java_cmd="$JAVA_HOME/bin/java"
exec "$java_cmd" -Dbrandor.library="$PWD/$library" \
  -cp build/release/java/brandor-host.jar:build/release/java/brandor-demo.jar \
  velatrix.brandor.demo.Demo
