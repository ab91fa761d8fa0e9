#!/usr/bin/env bash
# A private audio server for live tests (PulseAudio, or PipeWire), never the developer's own.
#
#   pulse-fixture.sh start DIR           start a server in DIR; prints its environment, as env does
#   pulse-fixture.sh env DIR             the environment that points a client at the server in DIR,
#                                        one variable a line: NAME=value sets it, a bare NAME
#                                        removes it
#   pulse-fixture.sh exports DIR         the same as shell commands, for
#                                        eval "$(pulse-fixture.sh exports DIR)"
#   pulse-fixture.sh play DIR NAME ID HZ [SINK]
#                                        a client NAME (application.id ID) playing a sine; prints its PID
#   pulse-fixture.sh stop DIR            stop every process the fixture started, then the server
#
# TAVLO_TEST_SERVER=pipewire runs PipeWire with WirePlumber and pipewire-pulse instead of PulseAudio
# (pipewire-server.sh); clients reach either the same way.
#
# The server has a null sink "fixture_out" (the default output, "Fixture Speakers") and two fake
# microphones, each a real source fed with its own tone: "fake_mic_a" ("Fake Mic A", 440 Hz, the
# default source) and "fake_mic_b" ("Fake Mic B", 660 Hz).
set -euo pipefail

cmd=${1:?usage: pulse-fixture.sh start|env|play|stop DIR ...}
dir=${2:?missing DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The only list of what libpulse reads: every client of the fixture (the C++ tests, the
# benchmarks, scripts/run.sh) takes it from here, so that none of them touches the person's own
# audio set-up.
environment() {
    cat <<ENV
HOME=$dir/home
XDG_RUNTIME_DIR=$dir/runtime
XDG_CONFIG_HOME=$dir/config
PULSE_RUNTIME_PATH=$dir/runtime
PULSE_STATE_PATH=$dir/state
PULSE_COOKIE=$dir/runtime/cookie
PULSE_SERVER=unix:$dir/runtime/native
PULSE_SINK
PULSE_SOURCE
ENV
}

while IFS= read -r line; do
    case $line in
    *=*) export "$line" ;;
    *) unset "$line" ;;
    esac
done < <(environment)
server=${TAVLO_TEST_SERVER:-pulse}
[[ $server == pulse || $server == pipewire ]] || { echo "pulse-fixture: unknown server $server" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/pipewire-server.sh"

remember() { echo "$1" >>"$dir/pids"; }

# Waits until pactl lists NAME among its KIND (sinks, sources, clients), up to 10 s.
wait_for() {
    local kind=$1 name=$2
    for _ in $(seq 100); do
        pactl list "$kind" 2>/dev/null | grep -qF -- "$name" && return 0
        sleep 0.1
    done
    echo "pulse-fixture: $name did not appear in $kind" >&2
    return 1
}

tone() { # HZ -> raw s16le stereo 48 kHz on stdout, for a long time
    exec sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 36000 sine "$1" vol 0.5
}

# Starts the server with its sinks and sources, its PID in $dir/server.pid, and waits until the
# last device is there.
start_server() {
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$PULSE_STATE_PATH"
    chmod 700 "$XDG_RUNTIME_DIR"
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native
load-module module-null-sink sink_name=fixture_out sink_properties="device.description='Fixture Speakers'"
load-module module-null-sink sink_name=mic_a_feed sink_properties="device.description='Mic A Feed'"
load-module module-null-sink sink_name=mic_b_feed sink_properties="device.description='Mic B Feed'"
load-module module-remap-source source_name=fake_mic_a master=mic_a_feed.monitor source_properties="device.description='Fake Mic A'"
load-module module-remap-source source_name=fake_mic_b master=mic_b_feed.monitor source_properties="device.description='Fake Mic B'"
set-default-sink fixture_out
set-default-source fake_mic_a
PA
    if [[ $server == pipewire ]]; then
        pipewire_start "$dir" "$dir/server.pa" || return 1
    else
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit \
            --use-pid-file=no --log-target=file:"$dir/server.log" -F "$dir/server.pa" &
        echo $! >"$dir/server.pid"
    fi
    wait_for sources fake_mic_b
}

case $cmd in
start)
    : >"$dir/pids"
    start_server || { "$0" stop "$dir"; exit 1; }
    for mic in a:440 b:660; do
        ( tone "${mic#*:}" | exec pacat --raw --rate=48000 --channels=2 --format=s16le \
              --device="mic_${mic%%:*}_feed" --client-name="fixture mic ${mic%%:*}" \
              --property=application.id=fixture.mic ) &
        remember $!
    done
    # Keep-alive recordings: an idle PulseAudio null sink renders in 2-second blocks, so a fresh
    # recording would otherwise wait that long for its first data. PipeWire's graph runs on its own
    # timer and needs none.
    [[ $server == pulse ]] && for source in fixture_out.monitor fake_mic_a fake_mic_b; do
        parec --raw --latency-msec=20 --device="$source" --client-name="fixture keep-alive" \
            --property=application.id=fixture.keepalive >/dev/null 2>&1 &
        remember $!
    done
    # A fresh server's first recording still waits for the current block to end; take that wait
    # here, once, so tests see data within milliseconds.
    [[ $server == pulse ]] && for source in fixture_out.monitor fake_mic_a fake_mic_b; do
        timeout 5 parec --raw --latency-msec=10 --device="$source" 2>/dev/null | head -c 64 >/dev/null || true
    done
    environment
    ;;
env)
    environment
    ;;
exports)
    environment | while IFS= read -r line; do
        case $line in
        *=*) printf 'export %s=%q\n' "${line%%=*}" "${line#*=}" ;;
        *) printf 'unset %s\n' "$line" ;;
        esac
    done
    ;;
play)
    name=${3:?missing NAME} id=${4:?missing ID} hz=${5:?missing HZ} sink=${6:-fixture_out}
    ( tone "$hz" | exec pacat --raw --rate=48000 --channels=2 --format=s16le --device="$sink" \
          --client-name="$name" --property=application.id="$id" ) >/dev/null 2>&1 &
    shell=$!
    remember $shell
    wait_for clients "$name" >/dev/null
    # The player itself, not the shell around it: the PID the server knows.
    pgrep -P $shell -x pacat
    ;;
stop)
    if [[ -f $dir/pids ]]; then
        while read -r pid; do
            pkill -P "$pid" 2>/dev/null || true
            kill "$pid" 2>/dev/null || true
        done <"$dir/pids"
        rm -f "$dir/pids"
    fi
    pipewire_stop "$dir"
    if [[ -f $dir/server.pid ]]; then
        pid=$(cat "$dir/server.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$dir/server.pid"
    fi
    ;;
*)
    echo "pulse-fixture: unknown command $cmd" >&2
    exit 2
    ;;
esac
