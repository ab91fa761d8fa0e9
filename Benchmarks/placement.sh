#!/usr/bin/env bash
# Where two (or more) helpers recording the same two sources at once place one moment. The
# live echo test's topology: a microphone `room_mic` (a remap of the null sink room_feed's
# monitor, kept running by a parec) and all system audio (the default output's monitor). Each
# run starts HELPERS helpers (the next one STAGGER ms after the one before; 0: back to back, as
# the echo test does), plays one burst of seeded noise into room_feed and the default output
# at once, and finds the burst in each helper's channels to the sample. Helpers that see the
# same input must place it the same: printed per run, each helper's lag of channel 1 behind
# channel 2 and each channel's placement against the helpers' median (on the monotonic clock,
# from the moment each said "capturing"); then how many runs disagree by more than 2 ms and
# by how much. A run where a channel does not hold the burst (it began before the channel did)
# is not counted.
#
#   Benchmarks/placement.sh [--server pulse|pipewire] [--runs N] [--helpers K] [--stagger MS]
#                           [--settle MS] [--cancel] [--fresh] [--gap S] [BUILD_DIR]
#                                                                 (pulse, 20 runs, 2 helpers, 0)
#
# --settle: the players start this long after the last "capturing" (0, as in the echo test);
# --cancel: the first helper removes echo; --fresh: a new server for every run; --gap: seconds
# of quiet before each run (PipeWire's session manager suspends a sink idle for 5 s).
# PLACEMENT_RAW=FILE appends the probe's own lines there.
set -euo pipefail

server=${TAVLO_TEST_SERVER:-pulse}
runs=20
helpers=2
stagger=0
settle=0
first="start mic=room_mic"
fresh=0
gap=0
while [[ $# -gt 0 ]]; do
    case $1 in
    --server) server=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --helpers) helpers=$2; shift 2 ;;
    --stagger) stagger=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --cancel) first="start mic=room_mic echo=cancel"; shift ;;
    --fresh) fresh=1; shift ;;
    --gap) gap=$2; shift 2 ;;
    *) break ;;
    esac
done
[[ $server == pulse || $server == pipewire ]] || { echo "placement.sh: --server pulse|pipewire" >&2; exit 2; }
export TAVLO_TEST_SERVER=$server
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/Sources/TavloDodurod/TavloDodurod
probe=$build/Benchmarks/placement_probe
[[ -x $program && -x $probe ]] || { echo "placement.sh: build TavloDodurod and placement_probe in $build first" >&2; exit 1; }

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-placement-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

setup() {
    bash "$fixture" start "$dir" >/dev/null </dev/null
    eval "$(bash "$fixture" exports "$dir")"

    pactl load-module module-null-sink sink_name=room_feed sink_properties=device.description=RoomFeed >/dev/null
    pactl load-module module-remap-source source_name=room_mic master=room_feed.monitor \
        source_properties=device.description=RoomMic >/dev/null
    # An idle null sink hands a new recording its first audio only at the end of its 2-second block.
    parec --raw --latency-msec=20 --device=room_feed.monitor >/dev/null 2>&1 &
    pids+=($!)
    timeout 5 parec --raw --latency-msec=10 --device=room_mic 2>/dev/null | head -c 64 >/dev/null || true
}
teardown() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    pids=()
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
}
setup

echo "placement on $server: $runs runs of $helpers helpers, started ${stagger} ms apart," \
    "players ${settle} ms after; first helper: $first$([[ $fresh == 1 ]] && echo ", a fresh server each run")"
bad=0
worst=0
unfound=0
for run in $(seq "$runs"); do
    if [[ $fresh == 1 && $run -gt 1 ]]; then teardown; setup; fi
    sleep "$gap"
    out=$("$probe" "$program" "$dir" "$helpers" "$stagger" "$run" "$settle" "$first") && echo "$out" >>"${PLACEMENT_RAW:-/dev/null}" || { echo "run $run: probe failed"; continue; }
    summary=$(awk -v run="$run" '
        { k = $2; t[k] = $3; p1[k] = $4; p2[k] = $5; c1[k] = $6; c2[k] = $7; n++ }
        function median(a,   i, j, s, m, v) {
            m = 0; for (i in a) s[m++] = a[i]
            for (i = 0; i < m; i++) for (j = i + 1; j < m; j++) if (s[j] < s[i]) { v = s[i]; s[i] = s[j]; s[j] = v }
            return m % 2 ? s[int(m / 2)] : (s[m / 2 - 1] + s[m / 2]) / 2
        }
        END {
            for (k = 0; k < n; k++) { a1[k] = (t[k] + p1[k] / 16000) * 1000; a2[k] = (t[k] + p2[k] / 16000) * 1000 }
            m1 = median(a1); m2 = median(a2)
            line = "run " run ":"; lo = 1e9; hi = -1e9; ok = 1
            for (k = 0; k < n; k++) {
                if (p1[k] < 0 || p2[k] < 0 || c1[k] < 0.5 || c2[k] < 0.5) ok = 0
                lag = (p1[k] - p2[k]) / 16
                if (lag < lo) lo = lag; if (lag > hi) hi = lag
                line = line sprintf("  [%d] lag %.2f ms (ch1 %+.1f, ch2 %+.1f)", k, lag, a1[k] - m1, a2[k] - m2)
            }
            printf "%s  spread %.2f ms%s\n", line, hi - lo, ok ? "" : "  (burst not found)"
        }' <<<"$out")
    echo "$summary"
    if [[ $summary == *"not found"* ]]; then unfound=$((unfound + 1)); continue; fi
    spread=${summary##*spread }
    spread=${spread%% ms*}
    if awk -v s="$spread" 'BEGIN { exit !(s > 2) }'; then bad=$((bad + 1)); fi
    worst=$(awk -v s="$spread" -v w="$worst" 'BEGIN { print (s > w ? s : w) }')
done
echo "$server: $bad of $((runs - unfound)) runs disagree by more than 2 ms; the widest $worst ms" \
    "($unfound more without the burst in every channel)"
