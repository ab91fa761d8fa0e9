#!/usr/bin/env bash
# A meeting's worth of live capture on one clock, with the routes changing under it: the product
# records a microphone whose clock runs 0.5 % fast and one application's audio from a private
# server, and prints every minute how far each channel has drifted from 16000 frames a second of
# the monotonic clock, where short bursts played at every whole second of that clock into both
# stand in each channel, and the product's resident and private dirty memory. Not part of the
# tests.
#
#   clock-soak.sh [--server pulse|pipewire] [--minutes N] [--route-every M] [--rate SAMPLES]
#                 [BUILD_DIR]                    (pulse, 60 minutes, every 5 minutes, 16080)
#
# The microphone: on PulseAudio a pipe source fed at SAMPLES a second by `clock_soak_meter write`
# (kept from suspending by a `parec`); on PipeWire, where a pipe source runs at the pace of the
# graph that reads it, the live tests' clocked-source at SAMPLES / 16000 times the monotonic clock.
# The application: `clock_soak_meter play` through `pacat` onto the default output, which it
# follows. Every M minutes (the first half a period in) one route change, in turn: the default output switched to another sink
# (back the next time), the default input switched (to the second fake microphone, the next time
# to the soak's own), the chosen microphone removed and brought back 20 s later (less for short
# rounds).
set -euo pipefail

server=${TAVLO_TEST_SERVER:-pulse}
minutes=60
every=5
rate=16080
while [[ $# -gt 0 ]]; do
    case $1 in
    --server) server=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --route-every) every=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) break ;;
    esac
done
[[ $server == pulse || $server == pipewire ]] || { echo "clock-soak.sh: --server pulse|pipewire" >&2; exit 2; }
export TAVLO_TEST_SERVER=$server
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/Sources/TavloDodurod/TavloDodurod
meter=$build/Benchmarks/clock_soak_meter
clocked=$build/Tests/clocked-source
[[ -x $program && -x $meter ]] || { echo "clock-soak.sh: build TavloDodurod and clock_soak_meter in $build first" >&2; exit 1; }
[[ $server == pulse || -x $clocked ]] || { echo "clock-soak.sh: build clocked-source in $build first" >&2; exit 1; }
# A program just linked is dirty in the page cache until written back, which smaps counts as
# private dirty memory of the process: write it back first.
sync -- "$program"

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-soak-XXXXXX)
pids=()
# A process and the children of it (a loop's or a pipeline's subshell): never more than that.
# The children are named first: once their shell has gone they are no longer its.
stop_tree() {
    local children
    children=$(pgrep -P "$1" || true)
    kill "$1" 2>/dev/null || true
    [[ -n $children ]] && kill $children 2>/dev/null || true
}
cleanup() {
    for pid in "${pids[@]}"; do stop_tree "$pid"; done
    [[ -f $dir/mic.pid ]] && kill "$(cat "$dir/mic.pid")" 2>/dev/null || true
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

bash "$fixture" start "$dir" >/dev/null </dev/null
eval "$(bash "$fixture" exports "$dir")"

pactl load-module module-null-sink sink_name=soak_other \
    sink_properties=device.description=SoakOther >/dev/null

wait_for_source() {
    for _ in $(seq 100); do
        pactl list short sources 2>/dev/null | grep -qw skewed_mic && return 0
        sleep 0.1
    done
    echo "clock-soak.sh: skewed_mic did not appear" >&2
    return 1
}

mic_up() {
    if [[ $server == pipewire ]]; then
        "$clocked" --name skewed_mic --rate-scale "$(awk "BEGIN { print $rate / 16000 }")" \
            --signal ticks >/dev/null 2>>"$dir/clocked-source.log" &
        echo $! >"$dir/mic.pid"
        wait_for_source
    else
        pactl load-module module-pipe-source source_name=skewed_mic file="$dir/skewed.fifo" \
            format=s16le rate=16000 channels=1 >"$dir/mic.module"
        wait_for_source
    fi
}

mic_down() {
    if [[ $server == pipewire ]]; then
        kill "$(cat "$dir/mic.pid")" 2>/dev/null || true
        rm -f "$dir/mic.pid"
    else
        pactl unload-module "$(cat "$dir/mic.module")"
    fi
    for _ in $(seq 100); do
        pactl list short sources 2>/dev/null | grep -qw skewed_mic || return 0
        sleep 0.1
    done
}

# The product's events, the route changes and the reference recordings reach the meter through
# pipes this shell also holds open, so that neither side waits for the other to open them and a
# recording that starts again writes on into the same pipe.
mkfifo "$dir/in" "$dir/out" "$dir/events" "$dir/notes" "$dir/mic-reference" "$dir/system-reference"
exec 4<>"$dir/notes" 5<>"$dir/events" 6<>"$dir/mic-reference" 7<>"$dir/system-reference"

mic_up
if [[ $server == pulse ]]; then
    "$meter" write "$dir/skewed.fifo" "$rate" &
    pids+=($!)
fi
( "$meter" play | exec pacat --raw --rate=16000 --channels=1 --format=s16le --latency-msec=10 \
      --client-name="Soak Player" --property=application.id=org.example.soak ) >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    pactl list clients 2>/dev/null | grep -qF "Soak Player" && break
    sleep 0.1
done

# The references: parec at 10 ms beside the product, on the microphone and on the player's stream
# alone (the path the product takes for one application), each started again whenever it ends
# (the microphone went) or has been moved: a recording of a stream stays on the sink it began on,
# and PulseAudio moves a recording that began on the default input along with the default. On
# PulseAudio the microphone's reference also keeps the pipe source from suspending, and so from
# reading a backlog of the pipe in one go later.
player_stream() { # the player's sink input and its sink, "INDEX SINK"
    pactl list sink-inputs 2>/dev/null | awk '/^Sink Input #/ { n = substr($3, 2) }
        $1 == "Sink:" { sink = $2 } /application.name = "Soak Player"/ { print n, sink; exit }'
}
source_of() { # PID -> the index of the source its recording records from
    pactl list source-outputs 2>/dev/null | awk -v pid="$1" '
        /^Source Output #/ { source = "" } $1 == "Source:" { source = $2 }
        $0 ~ "application.process.id = \"" pid "\"" { print source; exit }'
}
reference() { # mic | system
    local recording stream mic
    while :; do
        if [[ $1 == mic ]]; then
            mic=$(pactl list short sources 2>/dev/null | awk '$2 == "skewed_mic" { print $1 }')
            if [[ -n $mic ]]; then
                parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 \
                    --device=skewed_mic >&6 2>/dev/null &
                recording=$!
                sleep 1
                while kill -0 "$recording" 2>/dev/null && [[ $(source_of "$recording") == "$mic" ]]; do
                    sleep 1
                done
                kill "$recording" 2>/dev/null || true
                wait "$recording" 2>/dev/null || true
            fi
        else
            stream=$(player_stream)
            if [[ -n $stream ]]; then
                parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 \
                    --monitor-stream="${stream%% *}" >&7 2>/dev/null &
                recording=$!
                while kill -0 "$recording" 2>/dev/null && [[ $(player_stream) == "$stream" ]]; do
                    sleep 0.5
                done
                kill "$recording" 2>/dev/null || true
                wait "$recording" 2>/dev/null || true
            fi
        fi
        sleep 0.2
    done
}
reference mic &
pids+=($!)
reference system &
pids+=($!)
sleep 5  # the pipe source runs at its writer's pace once the pipe's first fill is read

"$program" <"$dir/in" >"$dir/out" 2>&5 &
product=$!
pids+=($product)
exec 3>"$dir/in"

away=$((every * 60 / 3 < 20 ? every * 60 / 3 : 20))
# Where the product and the player are a second after a change, for the notes.
whereabouts() {
    sleep 1
    local sources
    sources=$(pactl list short sources 2>/dev/null)
    echo "  product records $(pactl list source-outputs 2>/dev/null | awk -v pid="$product" '
        /^Source Output #/ { source = "" } $1 == "Source:" { source = $2 }
        $0 ~ "application.process.id = \"" pid "\"" { print source }' |
        while read -r index; do
            awk -v i="$index" '$1 == i { print $2; found = 1 } END { if (!found) print "#" i }' \
                <<<"$sources"
        done |
        paste -sd, -), player on $(pactl list short sinks 2>/dev/null |
        awk -v i="$(player_stream | cut -d' ' -f2)" '$1 == i { print $2 }')" >&4
}

# The first change half a period in, so that a short round sees every kind.
routes() {
    local turn=0 output=soak_other input=fake_mic_b
    sleep 2
    whereabouts
    sleep $((every * 30 - 3))
    while :; do
        case $((turn % 3)) in
        0)
            pactl set-default-sink "$output" && echo "default output $output" >&4 ||
                echo "default output $output failed" >&4
            output=$([[ $output == soak_other ]] && echo fixture_out || echo soak_other)
            ;;
        1)
            pactl set-default-source "$input" && echo "default input $input" >&4 ||
                echo "default input $input failed" >&4
            input=$([[ $input == fake_mic_b ]] && echo skewed_mic || echo fake_mic_b)
            ;;
        2)
            mic_down && echo "skewed_mic removed" >&4 || echo "skewed_mic removal failed" >&4
            whereabouts
            sleep $((away - 1))
            mic_up && echo "skewed_mic back (default input $(pactl get-default-source))" >&4 ||
                echo "skewed_mic return failed" >&4
            ;;
        esac
        whereabouts
        turn=$((turn + 1))
        sleep $((every * 60 - 1 - (turn % 3 == 0 ? away : 0)))
    done
}
routes &
pids+=($!)

echo "start mic=skewed_mic app=org.example.soak" >&3
echo "$server; microphone at $rate samples a second; $minutes minutes; a route change every $every minutes"
"$meter" read "$product" "$minutes" "$dir/events" "$dir/notes" "$dir/mic-reference" \
    "$dir/system-reference" <"$dir/out"
echo quit >&3
exec 3>&-
wait "$product" || true
