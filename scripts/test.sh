#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: unit, protocol and live (against a
# private PulseAudio the tests start), then the unit and protocol tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the Release build's tests only, no sanitizer builds
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ ${1:-} == --quick ]] && quick=1

scripts/install-deps.sh
jobs=$(nproc)

build() { # DIR BUILD_TYPE [extra cmake args...]
    local dir=$1 type=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

echo "== Release build: unit, protocol and live tests"
build build Release
ctest --test-dir build --output-on-failure -j"$jobs"

if [[ $quick -eq 0 ]]; then
    for sanitizer in address thread; do
        echo "== $sanitizer sanitizer: unit and protocol tests"
        build "build-$sanitizer" Debug -DTAVLO_SANITIZE="$sanitizer" -DTAVLO_BUILD_BENCHMARKS=OFF
        ctest --test-dir "build-$sanitizer" --output-on-failure -j"$jobs" -L 'unit|protocol'
    done
fi
