#!/usr/bin/env bash
# CPU cost of capturing one microphone (fake_mic_a of a private server, 44.1 kHz stereo):
# our recording in mic_capture_probe, whose PCMPipeline converts to 16 kHz mono s16 itself, against
# parec asking the server for 16 kHz mono s16. First both side by side, then each alone in its own window
# next to an idle one, so that the server CPU each one adds can be told apart.
#
#   mic-cpu.sh PROBE [SECONDS]     PROBE: the built mic_capture_probe; SECONDS per window (60)
set -euo pipefail

probe=${1:?usage: mic-cpu.sh PROBE [SECONDS]}
seconds=${2:-60}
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

run_probe() { "$probe" $((seconds + 10)) fake_mic_a "$@" >/dev/null 2>"$dir/probe.err" & }
run_parec() { parec --device=fake_mic_a --rate=16000 --channels=1 --format=s16le "$@" >/dev/null & }

# WHAT PID... : measures the given processes and the server over one window.
measure() {
    local what=$1
    shift
    local before=() after=() server_before server_after
    for pid in "$@"; do before+=("$(ticks "$pid")"); done
    server_before=$(ticks "$server")
    sleep "$seconds"
    for pid in "$@"; do after+=("$(ticks "$pid")"); done
    server_after=$(ticks "$server")
    local line="$what:"
    for i in "${!before[@]}"; do
        line+=" client$((i + 1)) $(per_minute $((after[i] - before[i]))) s/min,"
    done
    echo "$line server $(per_minute $((server_after - server_before))) s/min"
}

stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}

echo "windows of $seconds s; CPU seconds per minute of audio; the fixture's feeders run throughout"
run_probe; pids+=($!)
run_parec; pids+=($!)
sleep 3
measure "side by side (client1 = probe, client2 = parec)" "${pids[@]}"
echo "probe RSS: $(awk '/VmRSS/ { print $2, $3 }' "/proc/${pids[0]}/status")"
stop_all

measure "idle server"
run_probe; pids+=($!); sleep 3
measure "probe alone" "${pids[@]}"; stop_all
run_probe count; pids+=($!); sleep 3
measure "probe alone, counting blocks only" "${pids[@]}"; stop_all
run_parec; pids+=($!); sleep 3
measure "parec alone" "${pids[@]}"; stop_all
run_parec --latency-msec=20; pids+=($!); sleep 3
measure "parec --latency-msec=20 alone (the recording's fragment)" "${pids[@]}"; stop_all
