#!/usr/bin/env bash
# Echo removal through a private server, ours beside the server's own echo-cancel module, on the
# same live room in the same run. The room is the live test's, run live: far-end speech played on
# the speakers (`room_speakers`, made the default output), and what they play, read off their
# monitor as it plays, returned as a room returns it (D ms late, reverberation time 0.3 s, 8 dB
# below the far end) with the near end 8 dB above that, into a microphone (a null sink whose
# monitor is remapped as `room_mic`). So the echo follows the speakers, however late the module's
# sink or the server hands them the far end. The loop through the server adds its own latency
# (30-90 ms here), which a first pass with no delay of its own measures and the room then leaves
# out; each far scene prints the delay it gave (`the echo stands ... behind channel 2`). For each
# D (200, 80 ms) and scene (far end alone; both talk; no echo, the near end alone while the far end
# plays), once per module method, the far end is played into the module's sink (which passes it
# on to the default output) while three recordings run at once: room_mic as given (parec), ours
# (`start mic=room_mic echo=cancel`, channel 1) and the module's source (parec). Each is placed
# by a noise burst the microphone alone carries before the scene. Printed: ERLE after 3 s with
# the far end alone (the microphone's level over the recording's, from 3 s to the end of the far
# end), the near end's word error rate while both talk (pocketsphinx on a grammar of the twelve
# sentences), and with no echo the level against the microphone and the word error rate.
#
#   Benchmarks/echo-live.sh [--server pulse|pipewire] [--runs N] [--direct] [BUILD_DIR]
#                                                                   (pulse, 1 run)
#
# --direct adds a pass without a module, the far end played on the default output itself as the
# live test plays it: ours then takes the speakers' signal from where the room's echo starts.
#
# Methods: webrtc and speex on PulseAudio (gain control and noise suppression off in both, as in
# our stage); PipeWire's module has webrtc only. ECHO_LIVE_TRACE=1 prints where each recording was
# placed; ECHO_LIVE_KEEP=DIR keeps each scene's feeds and recordings in DIR.
set -euo pipefail

server=${TAVLO_TEST_SERVER:-pulse}
runs=1
direct=0
while [[ $# -gt 0 ]]; do
    case $1 in
    --server) server=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --direct) direct=1; shift ;;
    *) break ;;
    esac
done
[[ $server == pulse || $server == pipewire ]] || { echo "echo-live.sh: --server pulse|pipewire" >&2; exit 2; }
export TAVLO_TEST_SERVER=$server
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/Sources/TavloDodurod/TavloDodurod
judge=$build/Benchmarks/echo_live_judge
[[ -x $program && -x $judge ]] || { echo "echo-live.sh: build TavloDodurod and echo_live_judge in $build first" >&2; exit 1; }

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-echolive-XXXXXX)
pids=()
module=""
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [[ -n $module ]] && pactl unload-module "$module" 2>/dev/null || true
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

bash "$fixture" start "$dir" >/dev/null </dev/null
eval "$(bash "$fixture" exports "$dir")"

far=("the weather report says heavy rain" "clear skies by the evening"
     "please bring the quarterly numbers" "the meeting moved to thursday"
     "we should discuss the budget" "the hiring plan is not ready")
near=("i can finish the project" "send me the draft tonight" "everyone helps next month"
      "i will read it at home" "call me after lunch" "the printer is broken again")
speak() { # voice text out.raw [pitch]
    espeak-ng -v "$1" -s 140 -p "${4:-50}" -w "$dir/t.wav" "$2"
    sox "$dir/t.wav" -r 16000 -c 1 -b 16 -e signed -t raw "$3"
}
sentences() { local s out=""; for s in "$@"; do out+="$s. "; done; echo "$out"; }
speak en-us+m3 "$(sentences "${far[@]}")" "$dir/far.raw" 30
speak en-us "$(sentences "${near[@]}")" "$dir/near.raw"
far_samples=$(($(stat -c %s "$dir/far.raw") / 2))
"$judge" far "$dir/far.raw" "$dir/far.feed"
{
    printf '#JSGF V1.0;\ngrammar room;\npublic <s> = ( '
    for s in "${far[@]}" "${near[@]}"; do printf '( %s ) | ' "$s"; done | sed 's/ | $//'
    printf ' )+ ;\n'
} >"$dir/room.gram"

# The room's speakers and its microphone's feed run at 48 kHz. At the server's default 44.1 kHz
# PulseAudio's null sink for the feed ran 190 ppm fast against the monotonic clock in a scene, and
# the room, which returns what the speakers played into the feed sample for sample, let the echo
# slide against them by 2 ms in 10 s, as no room does; at 48 kHz the feed keeps time.
pactl load-module module-null-sink sink_name=room_speakers rate=48000 \
    sink_properties=device.description=RoomSpeakers >/dev/null
pactl set-default-sink room_speakers
pactl load-module module-null-sink sink_name=room_feed rate=48000 \
    sink_properties=device.description=RoomFeed >/dev/null
pactl load-module module-remap-source source_name=room_mic master=room_feed.monitor \
    source_properties=device.description=RoomMic >/dev/null
# An idle null sink hands a new recording its first audio only at the end of its 2-second block.
for sink in room_feed room_speakers; do
    parec --raw --latency-msec=20 --device=$sink.monitor >/dev/null 2>&1 &
    pids+=($!)
done
timeout 5 parec --raw --latency-msec=10 --device=room_mic 2>/dev/null | head -c 64 >/dev/null || true

wer() { # raw -> word error rate of the near end
    # Beams wider than the decoder's own, which prune every path of a near end left a few decibels
    # down beside a residue and then hear nothing at all (see echo-room.sh).
    sox -t raw -r 16000 -e signed -b 16 -c 1 "$1" "$dir/w.wav"
    local heard
    heard=$(pocketsphinx_continuous -infile "$dir/w.wav" -jsgf "$dir/room.gram" \
        -beam 1e-80 -wbeam 1e-60 -pbeam 1e-80 -logfn /dev/null 2>/dev/null | tr '\n' ' ')
    python3 "$root/Benchmarks/word_error_rate.py" "${near[*]}" "$heard"
}

methods=(webrtc speex)
[[ $server == pipewire ]] && methods=(webrtc)
[[ $direct == 1 ]] && methods+=(direct)
module_args() { # method -> the module's arguments, in $margs
    if [[ $server == pipewire ]]; then
        margs=(aec_method=webrtc 'aec_args="webrtc.gain_control=false webrtc.noise_suppression=false"')
    elif [[ $1 == webrtc ]]; then
        margs=(aec_method=webrtc 'aec_args="analog_gain_control=0 digital_gain_control=0 noise_suppression=0"')
    else
        margs=(aec_method=speex 'aec_args="agc=0 denoise=0"')
    fi
}
wait_for() { # kind name
    for _ in $(seq 100); do
        pactl list short "$1" 2>/dev/null | awk '{ print $2 }' | grep -qx "$2" && return 0
        sleep 0.1
    done
    echo "echo-live.sh: $2 did not appear in $1" >&2
    return 1
}

results=$dir/results.tsv
: >"$results"
clean=$(wer "$dir/near.raw")
echo "$server; clean near end: word error rate $clean"

# One scene with one method: the four recordings, then what each shows. Lines of results:
# run delay scene method canceller level wer. Levels and ERLE are against the same kind of
# recording without removal: ours against `plain`, the module against `mic` (both parec), since
# the server and the product may mix a stereo source down to mono differently.
scene() { # run delay scene method
    local run=$1 delay=$2 scene=$3 method=$4 s=$dir/s
    rm -rf "$s" && mkdir "$s"
    local speakers=room_speakers names=(mic plain ours "$method") modules=("$method=$s/module.rec")
    local rec=""
    if [[ $method == direct ]]; then
        names=(mic plain ours) modules=()
    else
        module_args "$method"
        module=$(pactl load-module module-echo-cancel source_name=ec_source sink_name=ec_sink \
            source_master=room_mic sink_master=room_speakers "${margs[@]}")
        wait_for sources ec_source && wait_for sinks ec_sink
        speakers=ec_sink
        parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 --device=ec_source >"$s/module.rec" 2>/dev/null &
        rec=$!
        pids+=($rec)
    fi
    parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 --device=room_mic >"$s/mic.rec" 2>/dev/null &
    local mic=$!
    pids+=($mic)
    local helper helpers=()
    for helper in ours plain; do
        mkfifo "$s/$helper.in"
        "$program" <"$s/$helper.in" >"$s/$helper.frames" 2>"$s/$helper.events" &
        helpers+=($!)
        pids+=($!)
    done
    exec 3>"$s/ours.in" 4>"$s/plain.in"
    echo "start mic=room_mic echo=cancel" >&3
    echo "start mic=room_mic" >&4
    for _ in $(seq 100); do
        grep -q '"capturing' "$s/ours.events" && grep -q '"capturing' "$s/plain.events" && break
        sleep 0.1
    done
    # The room hears the speakers themselves, behind the module's sink when there is one.
    mkfifo "$s/monitor"
    parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 --device=room_speakers.monitor >"$s/monitor" 2>/dev/null &
    local monitor=$!
    pids+=($monitor)
    "$judge" room "$dir/far.feed" "$dir/near.raw" "$((delay - loop))" "$scene" "$s/mic.feed" <"$s/monitor" 2>"$s/room.log" |
        pacat --raw --rate=16000 --channels=1 --format=s16le --latency-msec=10 --device=room_feed &
    local room=$!
    pids+=($room)
    sleep 1
    pacat --raw --rate=16000 --channels=1 --format=s16le --latency-msec=20 --device="$speakers" "$dir/far.feed"
    sleep 1.5
    kill $monitor 2>/dev/null || true
    wait $room || true
    local scene_at
    scene_at=$(tail -n 1 "$s/room.log")
    if ! [[ $scene_at =~ ^[0-9]+$ ]]; then
        echo "echo-live.sh: the room did not hear the far end start after its burst ($scene_at)" >&2
        return 1
    fi
    echo quit >&3
    echo quit >&4
    exec 3>&- 4>&-
    for helper in "${helpers[@]}"; do wait "$helper" || echo "echo-live.sh: TavloDodurod exited with $?" >&2; done
    kill $mic $rec 2>/dev/null || true
    wait $mic $rec 2>/dev/null || true
    [[ -n $module ]] && pactl unload-module "$module"
    module=""
    local behind
    for helper in ours plain; do
        grep -v '"event":"ready"' "$s/$helper.events" | sed "s/^/  $helper: /" >&2 || true
        behind=$("$judge" channel1 "$s/$helper.frames" "$s/$helper.rec")
    done
    if [[ $run == 0 ]]; then
        loop=$behind
        echo "$server: the loop through the server adds $loop ms to the room's delay"
        return
    fi
    [[ $scene == far ]] && echo "$server run $run, echo $delay ms, far, beside $method: the echo stands $behind ms behind channel 2 (10 ms envelopes)"
    local placed
    placed=$("$judge" judge "$s/mic.feed" "$scene_at" "$far_samples" "$s/mic.rec" plain="$s/plain.rec" \
        ours="$s/ours.rec" "${modules[@]}")
    [[ -n ${ECHO_LIVE_TRACE:-} ]] && echo "$placed" >&2
    [[ -n ${ECHO_LIVE_KEEP:-} ]] && cp -r "$s" "$ECHO_LIVE_KEEP/$server-$run-$delay-$scene-$method"
    local name level lag match words line reference what
    for name in "${names[@]}"; do
        if [[ $name == mic ]]; then
            level=0 lag=0 match=$(awk '/^mic burst/ { print $NF }' <<<"$placed")
        else
            line=$(grep "^$name " <<<"$placed")
            lag=$(awk '{ print $3 }' <<<"$line")
            level=$(awk '{ print $6 }' <<<"$line")
            match=$(awk '{ print $NF }' <<<"$line")
        fi
        case $name in
        ours) reference=$(grep "^plain " <<<"$placed" | awk '{ print $6 }') ;;
        *) reference=0 ;;
        esac
        words=-
        [[ $scene != far ]] && words=$(wer "$s/${name/$method/module}.rec.aligned")
        # ERLE is the recording without removal over the one with it.
        if [[ $scene == far ]]; then
            level=$(awk -v l="$level" -v r="$reference" 'BEGIN { printf "%.2f", r - l }')
        else
            level=$(awk -v l="$level" -v r="$reference" 'BEGIN { printf "%.2f", l - r }')
        fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$run" "$delay" "$scene" "$method" "$name" "$level" "$words" >>"$results"
        case $scene in
        far) what="ERLE after 3 s $level dB" ;;
        both) what="word error rate $words" ;;
        noecho) what="level $level dB, word error rate $words" ;;
        esac
        printf '%s run %s, echo %s ms, %s, beside %s: %s (%s ms after the microphone, burst match %s): %s\n' \
            "$server" "$run" "$delay" "$scene" "$method" "$name" "$lag" "$match" "$what"
    done
}

loop=0
scene 0 0 far direct
for run in $(seq "$runs"); do
    for delay in 200 80; do
        for s in far both noecho; do
            for method in "${methods[@]}"; do scene "$run" "$delay" "$s" "$method"; done
        done
    done
done

echo
echo "$server, $runs run(s): ranges over runs (ours and the microphone over every module's passes);"
echo "levels: ours against the helper without removal, the module against parec of room_mic"
python3 - "$results" "$clean" <<'PY'
import sys, collections
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
cell = collections.defaultdict(list)
for run, delay, scene, method, name, level, words in rows:
    key = {"mic": "microphone (parec)", "plain": "microphone (helper)", "ours": "ours"}.get(name, "module " + name)
    if method == "direct" and name == "ours": key = "ours, far end direct"
    elif method == "direct": continue
    cell[(key, delay, scene, "level")].append(float(level))
    if words != "-":
        cell[(key, delay, scene, "wer")].append(float(words))
def span(xs, fmt):
    if not xs: return "-"
    lo, hi = min(xs), max(xs)
    return fmt.format(lo) if lo == hi else (fmt + " to " + fmt).format(lo, hi)
order = ["microphone (parec)", "microphone (helper)", "ours", "ours, far end direct"]
names = sorted({k[0] for k in cell}, key=lambda n: (order.index(n) if n in order else 3, n))
print(f"| canceller | ERLE after 3 s, 200 / 80 ms (dB) | WER both talk, 200 / 80 ms (clean {sys.argv[2]}) | no echo: level (dB) / WER |")
print("|---|---|---|---|")
for n in names:
    if n.startswith("microphone"):
        erle = "-"
    else:
        erle = " / ".join(span(cell[(n, d, "far", "level")], "{:.1f}") for d in ("200", "80"))
    wer = " / ".join(span(cell[(n, d, "both", "wer")], "{:.2f}") for d in ("200", "80"))
    ne_level = span(cell[(n, "200", "noecho", "level")] + cell[(n, "80", "noecho", "level")], "{:+.1f}")
    ne_wer = span(cell[(n, "200", "noecho", "wer")] + cell[(n, "80", "noecho", "wer")], "{:.2f}")
    print(f"| {n} | {erle} | {wer} | {ne_level} / {ne_wer} |")
PY
