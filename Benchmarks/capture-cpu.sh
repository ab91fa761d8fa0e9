#!/usr/bin/env bash
# CPU and memory of a live capture of both channels: the product capturing fake_mic_a and all
# system audio (a 1000 Hz player) of a private server, against two parec processes asking the
# server for the same 16 kHz mono s16 of the same two sources at the same latency (20 ms
# fragments, as the product records each). Windows alternate (product, parecs, product,
# parecs) so that the server CPU each adds can be compared; the product's peak resident memory is
# read at the end.
#
#   capture-cpu.sh PROGRAM [SECONDS]    PROGRAM: the built TavloDodurod; SECONDS per window (30)
set -euo pipefail

program=${1:?usage: capture-cpu.sh PROGRAM [SECONDS]}
seconds=${2:-30}
fixture="$(cd "$(dirname "$0")/../Tests/live" && pwd)/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-cpu-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

# A private server for the measurement, and this shell pointed at it through the environment the
# fixture lists.
bash "$fixture" start "$dir" >/dev/null
eval "$(bash "$fixture" exports "$dir")"
server=$(cat "$dir/server.pid")

hz=$(getconf CLK_TCK)
ticks() { # PID -> user+system clock ticks so far
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
per_minute() { # TICKS -> CPU seconds per minute of wall time
    awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz * 60 / s }'
}
bash "$fixture" play "$dir" "CPU Player" org.example.cpu 1000 >/dev/null

window() { # WHAT PID...
    local what=$1
    shift
    local total_before=0 total_after=0 server_before server_after
    for pid in "$@"; do total_before=$((total_before + $(ticks "$pid"))); done
    server_before=$(ticks "$server")
    sleep "$seconds"
    for pid in "$@"; do total_after=$((total_after + $(ticks "$pid"))); done
    server_after=$(ticks "$server")
    echo "$what: clients $(per_minute $((total_after - total_before))) s/min, server $(per_minute $((server_after - server_before))) s/min"
}

product_window() {
    mkfifo "$dir/in"
    "$program" <"$dir/in" >/dev/null 2>"$dir/events" &
    local pid=$!
    exec 3>"$dir/in"
    echo "start mic=fake_mic_a" >&3
    sleep 2  # settle: connect, start both streams
    window "product (mic + system)" "$pid"
    echo "  peak resident memory: $(awk '/VmHWM/ { print $2, $3 }' "/proc/$pid/status")"
    echo quit >&3
    exec 3>&-
    wait "$pid"
    rm -f "$dir/in"
}

parec_window() {
    parec --device=fake_mic_a --rate=16000 --channels=1 --format=s16le --latency-msec=20 >/dev/null &
    local mic=$!
    parec --device=fixture_out.monitor --rate=16000 --channels=1 --format=s16le --latency-msec=20 >/dev/null &
    local system=$!
    sleep 2
    window "two parec (mic + system)" "$mic" "$system"
    kill "$mic" "$system"
    wait "$mic" "$system" 2>/dev/null || true
}

echo "windows of $seconds s; CPU seconds per minute of audio; the fixture's feeders and player run throughout"
window "idle" "$server"
for round in 1 2; do
    product_window
    parec_window
done
