#!/usr/bin/env bash
# Wake-ups per second, and CPU, of each thread of the product while it captures, on a private PulseAudio
# or PipeWire with a player on the speakers: once with the microphone and all system audio
# (`start mic=fake_mic_a`), once with the microphone and the player alone
# (`start mic=fake_mic_a app=org.example.wake`). A wake-up is a context switch, voluntary or not,
# from /proc/PID/task/*/status, counted over one window after the capture has settled; stdout
# goes to /dev/null.
#
#   wakeups.sh [--server pulse|pipewire] [--program PATH] [--seconds S]   (pulse, build's, 15)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server=pulse
program="$root/build/Sources/TavloDodurod/TavloDodurod"
seconds=15
while (($#)); do
    case $1 in
    --server) server=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: wakeups.sh [--server pulse|pipewire] [--program PATH] [--seconds S]" >&2; exit 2 ;;
    esac
done
[[ $server == pulse || $server == pipewire ]] || { echo "unknown server $server" >&2; exit 2; }
[[ -x $program ]] || { echo "no program at $program (build it, or give --program)" >&2; exit 2; }

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-wake-XXXXXX)
product=
cleanup() {
    if [[ -n $product ]]; then kill "$product" 2>/dev/null || true; fi
    TAVLO_TEST_SERVER=$server bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

TAVLO_TEST_SERVER=$server bash "$fixture" start "$dir" >/dev/null </dev/null
eval "$(bash "$fixture" exports "$dir")"
TAVLO_TEST_SERVER=$server bash "$fixture" play "$dir" "Wake Player" org.example.wake 1000 \
    >/dev/null </dev/null

# PID -> one line per thread: tid name voluntary nonvoluntary cpu-ns
switches() {
    local task cpu
    for task in /proc/"$1"/task/*; do
        [[ -r $task/status ]] || continue
        cpu=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)
        awk -v tid="${task##*/}" -v cpu="$cpu" '
            /^Name:/ { name = $2 }
            /^voluntary_ctxt_switches:/ { v = $2 }
            /^nonvoluntary_ctxt_switches:/ { n = $2 }
            END { print tid, name, v, n, cpu }' "$task/status" 2>/dev/null || true
    done
}

# WHAT START-ARGUMENTS: one capture, measured over one window.
measure() {
    local what=$1 arguments=$2
    rm -f "$dir/in"
    mkfifo "$dir/in"
    "$program" <"$dir/in" >/dev/null 2>"$dir/events" &
    product=$!
    exec 3>"$dir/in"
    echo "start $arguments" >&3
    for _ in $(seq 100); do
        grep -q '"capturing' "$dir/events" && break
        sleep 0.1
    done
    grep -q '"capturing' "$dir/events" || { echo "$what: no capture started:" >&2; cat "$dir/events" >&2; exit 1; }
    sleep 2  # settle: both streams running, the clock fit learnt
    switches "$product" >"$dir/before"
    local t0 t1
    t0=$(date +%s.%N)
    sleep "$seconds"
    switches "$product" >"$dir/after"
    t1=$(date +%s.%N)
    echo "quit" >&3
    exec 3>&-
    wait "$product" || true
    product=
    echo
    echo "$what (start $arguments): wake-ups per second, $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"
    echo
    echo "| thread | voluntary | involuntary | total | CPU ms per second |"
    echo "|---|---|---|---|---|"
    awk -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" '
        FNR == NR { v[$1] = $3; n[$1] = $4; c[$1] = $5; next }
        {
            dv = ($3 - v[$1]) / s; dn = ($4 - n[$1]) / s; dc = ($5 - c[$1]) / s / 1e6
            printf "| %s | %.0f | %.0f | %.0f | %.2f |\n", $2, dv, dn, dv + dn, dc
            tv += dv; tn += dn; tc += dc
        }
        END { printf "| all | %.0f | %.0f | **%.0f** | %.2f |\n", tv, tn, tv + tn, tc }' \
        "$dir/before" "$dir/after"
    if grep -q '"error"' "$dir/events"; then
        echo "events with errors:"
        grep '"error"' "$dir/events"
    fi
}

echo "server: $server; program: $program"
measure "microphone + all system audio" "mic=fake_mic_a"
measure "microphone + one application" "mic=fake_mic_a app=org.example.wake"
