#!/usr/bin/env bash
# Installs the dependencies, builds, and records a few seconds of the microphone and the system
# audio with tavlo-record. It uses the machine's audio server when one answers; otherwise it
# starts a private PulseAudio with a fake microphone (440 Hz) and a player (1000 Hz), and stops
# it afterwards. Then it says where the files are and what is in them.
#
#   scripts/run.sh [SECONDS [TAVLO-RECORD OPTIONS...]]     e.g. scripts/run.sh 10 --app firefox
#
# SECONDS defaults to 5; the files go to out/ (set TAVLO_OUT to change that).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-5}
[[ $# -gt 0 ]] && shift
out=${TAVLO_OUT:-$root/out}

scripts/install-deps.sh
echo "== Building (Release)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target TavloDodurod tavlo-record
record=$root/build/Sources/tavlo-record/tavlo-record

if pactl info >/dev/null 2>&1; then
    echo "== Recording from this machine's audio server ($(pactl info | sed -n 's/^Server Name: //p'))"
    echo "   play something now to hear it in system.wav"
else
    server=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-run-XXXXXX")
    trap 'Tests/live/pulse-fixture.sh stop "$server"; rm -rf "$server"' EXIT
    echo "== No audio server answers: starting a private PulseAudio in $server"
    Tests/live/pulse-fixture.sh start "$server" >/dev/null
    environment=$(Tests/live/pulse-fixture.sh env "$server")
    while IFS= read -r line; do
        case $line in
        *=*) export "$line" ;;
        *) unset "$line" ;;
        esac
    done <<<"$environment"
    Tests/live/pulse-fixture.sh play "$server" "Demo Player" org.example.demo 1000 >/dev/null
    echo "   fake microphone \"Fake Mic A\" plays 440 Hz; \"Demo Player\" plays 1000 Hz"
fi

echo "== tavlo-record --seconds $seconds --out $out $*"
status=0
"$record" --seconds "$seconds" --out "$out" "$@" || status=$?

# Level (RMS) and dominant frequency of a WAV file, from sox.
describe() {
    local stats length rms freq
    stats=$(sox "$1" -n stat 2>&1) || { echo "unreadable"; return; }
    if grep -q '^Samples read: *0$' <<<"$stats"; then echo "empty: no audio arrived"; return; fi
    length=$(awk -F: '/^Length \(seconds\)/ {printf "%.2f s", $2}' <<<"$stats")
    rms=$(awk -F: '/^RMS +amplitude/ {v = $2 + 0; if (v > 0) printf "%.1f dBFS", 20 * log(v) / log(10); else print "silence"}' <<<"$stats")
    freq=$(awk -F: '/^Rough +frequency/ {printf "~%d Hz", $2}' <<<"$stats")
    echo "${length:-0 s}, RMS level ${rms:-unknown}, dominant frequency ${freq:-unknown}"
}

echo "== Results in $out"
for name in mic system; do
    file=$out/$name.wav
    if [[ -f $file ]]; then
        printf '  %-11s %s\n  %-11s %s\n' "$name.wav" "$file" "" "$(describe "$file")"
    fi
done
[[ -f $out/events.jsonl ]] && printf '  %-11s %s\n' "event log" "$out/events.jsonl"
exit "$status"
