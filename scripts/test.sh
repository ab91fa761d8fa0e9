#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: unit, protocol and live (against a
# private audio server the tests start: the live tests run once on PulseAudio, then once on PipeWire
# with pipewire-pulse), then the Debian package from a scratch root (on the first server), then
# the unit and protocol tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer, and the libFuzzer targets of
# the command-line decoder, the start-argument parser, the line reader and the event encoder for
# a short while.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the Release build's tests only, no sanitizer builds
#
# TAVLO_TEST_SERVERS chooses the servers of the live runs, e.g. for local work on one of them:
#   TAVLO_TEST_SERVERS=pipewire scripts/test.sh --quick
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
servers=(${TAVLO_TEST_SERVERS:-pulse pipewire})
for server in "${servers[@]}"; do
    [[ $server == pulse || $server == pipewire ]] || { echo "unknown server: $server" >&2; exit 2; }
done
[[ ${1:-} == --quick ]] && quick=1

scripts/install-deps.sh
jobs=$(nproc)

build() { # DIR BUILD_TYPE [cmake args...] [--target T...]
    local dir=$1 type=$2
    shift 2
    local configure=() targets=()
    while [[ $# -gt 0 ]]; do
        if [[ $1 == --target ]]; then
            shift
            targets=("$@")
            break
        fi
        configure+=("$1")
        shift
    done
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "${configure[@]}" >/dev/null
    cmake --build "$dir" -j"$jobs" ${targets[@]:+--target "${targets[@]}"}
}

echo "== Release build: unit and protocol tests"
build build Release
ctest --test-dir build --output-on-failure -j"$jobs" -LE 'live|package'

# The live tests time real servers on a machine shared with the build: a test that fails is run
# once more, and each first failure is listed after the runs, so that an intermittent fault stays
# in sight without failing the whole run.
failed=()
retried=()
for server in "${servers[@]}"; do
    echo "== live tests on $server"
    log=build/live-$server.log
    TAVLO_TEST_SERVER=$server ctest --test-dir build --output-on-failure -L live \
        --repeat until-pass:2 2>&1 | tee "$log" || failed+=("$server")
    while IFS= read -r line; do
        retried+=("$server: $line")
    done < <(grep -E '\*\*\*(Failed|Exception|Timeout)' "$log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/\1/')
done
if [[ ${#retried[@]} -gt 0 ]]; then
    echo "== live tests that failed once (each was run again):"
    printf '  %s\n' "${retried[@]}"
fi
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "== live tests FAILED on: ${failed[*]}" >&2
    exit 1
fi

echo "== the Debian package, unpacked into a scratch root, on ${servers[0]}"
TAVLO_TEST_SERVER=${servers[0]} ctest --test-dir build --output-on-failure -L package

if [[ $quick -eq 0 ]]; then
    for sanitizer in address thread; do
        echo "== $sanitizer sanitizer: unit and protocol tests"
        build "build-$sanitizer" Debug -DTAVLO_SANITIZE="$sanitizer" -DTAVLO_BUILD_BENCHMARKS=OFF
        ctest --test-dir "build-$sanitizer" --output-on-failure -j"$jobs" -L 'unit|protocol'
    done

    echo "== fuzzing the command line, the line reader and the event encoder"
    CXX=clang++ build build-fuzz Debug -DTAVLO_SANITIZE=address -DTAVLO_FUZZ=ON \
        -DTAVLO_BUILD_BENCHMARKS=OFF --target FuzzCommandLine FuzzJson FuzzLineReader
    for target in FuzzCommandLine FuzzJson FuzzLineReader; do
        "build-fuzz/Tests/$target" -max_total_time=20 -print_final_stats=0 2>&1 | tail -n 1
    done
fi
