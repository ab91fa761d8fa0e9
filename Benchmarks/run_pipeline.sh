#!/bin/sh
# Builds bench_pipeline in Release, runs it with repetitions interleaved at random (so a burst of
# load elsewhere hits every variant alike) and prints the median cost of the pipeline and of the
# bare converter relative to bare libsoxr, per buffer size.
#   Benchmarks/run_pipeline.sh [build-dir]     (needs cmake, a C++ compiler and jq)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
command -v jq >/dev/null || { echo "run_pipeline.sh: jq is needed to read the results" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_pipeline >/dev/null

json=$build/bench_pipeline.json
"$build/Benchmarks/bench_pipeline" --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.2 --benchmark_out="$json" --benchmark_out_format=json

jq -r '
  [.benchmarks[] | select(.aggregate_name == "median")
   | {name: .run_name, ns: .cpu_time, rt: .realtime}] as $m
  | ($m | map({key: .name, value: .}) | from_entries) as $by
  | ["4096", "480"][] as $n
  | $by["soxrBaseline/" + $n] as $base
  | "\($n)-frame buffers: pipeline \($by["pipeline/" + $n].ns | floor) ns (\($by["pipeline/" + $n].rt | floor)x real time), clock-locked \($by["clockedPipeline/" + $n].ns | floor) ns, converter \($by["converter/" + $n].ns | floor) ns, bare libsoxr \($base.ns | floor) ns (\($base.rt | floor)x real time); pipeline/baseline \(($by["pipeline/" + $n].ns / $base.ns) * 100 | round / 100), clock-locked/baseline \(($by["clockedPipeline/" + $n].ns / $base.ns) * 100 | round / 100), converter/baseline \(($by["converter/" + $n].ns / $base.ns) * 100 | round / 100)"
' "$json"
