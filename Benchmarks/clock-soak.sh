#!/usr/bin/env bash
# A long live capture on one clock: the product records a microphone whose clock runs 0.5 % fast
# (a pipe source fed at 16080 samples a second) and one application's audio from a private
# server, and prints every minute how far each channel has drifted from 16000 frames a second of
# the monotonic clock, the largest step of that drift from one second to the next (microphone /
# system), and the product's resident memory. Not part of the tests.
#
#   clock-soak.sh [--minutes N] [--rate SAMPLES_PER_SECOND] [BUILD_DIR]   (60 minutes, 16080)
set -euo pipefail

minutes=60
rate=16080
while [[ $# -gt 0 ]]; do
    case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) break ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
program=$build/Sources/TavloDodurod/TavloDodurod
meter=$build/Benchmarks/clock_soak_meter
[[ -x $program && -x $meter ]] || { echo "clock-soak.sh: build TavloDodurod and clock_soak_meter in $build first" >&2; exit 1; }

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-soak-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

bash "$fixture" start "$dir" >/dev/null </dev/null
environment=$(bash "$fixture" env "$dir")
while IFS= read -r line; do
    case $line in
    *=*) export "$line" ;;
    *) unset "$line" ;;
    esac
done <<<"$environment"

pactl load-module module-pipe-source source_name=skewed_mic file="$dir/skewed.fifo" \
    format=s16le rate=16000 channels=1 >/dev/null
"$meter" write "$dir/skewed.fifo" "$rate" &
pids+=($!)
# Keeps the source from suspending, and so from reading a backlog of the pipe in one go later.
parec --raw --latency-msec=20 --device=skewed_mic >/dev/null &
pids+=($!)
bash "$fixture" play "$dir" "Soak Player" org.example.soak 1000 >/dev/null </dev/null
sleep 5  # the pipe source runs at its writer's pace once the pipe's first fill is read

mkfifo "$dir/in" "$dir/out"
"$program" <"$dir/in" >"$dir/out" 2>"$dir/events" &
product=$!
pids+=($product)
exec 3>"$dir/in"
echo "start mic=skewed_mic app=org.example.soak" >&3
echo "microphone at $rate samples a second; $minutes minutes; drift and steps in ms"
"$meter" read "$product" "$minutes" <"$dir/out"
echo quit >&3
exec 3>&-
wait "$product" || true
echo "events:"
cat "$dir/events"
