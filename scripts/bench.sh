#!/usr/bin/env bash
# Builds and runs the scene benchmarks, this library's and Bullet's on the same scenes, and writes their
# table to bench/results/<date>-<cores>cores.md.
# Arguments are passed to the benchmark program, e.g. --benchmark_filter=many_pyramids.
# The benchmarks are not part of scripts/test.sh: they take minutes and measure the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${BRANDOR_JOBS:-8}
# Bullet, the peer engine the benchmark runs beside this library, when it can be installed.
bash scripts/setup.sh --bench || echo "bench: Bullet could not be installed; the benchmark runs without its peer" >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target brandor_scene_bench

cores=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
date=$(date +%F)
json="build/release/bench/scene_bench-$date.json"
table="bench/results/$date-${cores}cores.md"
mkdir -p bench/results

./build/release/bench/brandor_scene_bench --benchmark_out="$json" --benchmark_out_format=json "$@"
python3 scripts/bench_table.py "$json" "Scene benchmarks, $date, $cores cores" >"$table"
cat "$table"
echo "bench: wrote $table"
