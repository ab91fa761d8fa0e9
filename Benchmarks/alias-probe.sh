#!/usr/bin/env bash
# What the resampling in front of channel 2 lets through: a 1 kHz and a 10 kHz tone together
# (48 kHz stereo) play on the speakers of a private server while this process records all system
# audio; at 16 kHz the 10 kHz tone can only show up as its alias at 6 kHz. Prints the 1 kHz
# tone's amplitude and the alias against it, each quarter second of seconds 2 to 6 of channel 2.
#
#   alias-probe.sh [--server pulse|pipewire] [--program PATH]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server=pulse
program="$root/build/Sources/TavloDodurod/TavloDodurod"
while (($#)); do
    case $1 in
    --server) server=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    *) echo "usage: alias-probe.sh [--server pulse|pipewire] [--program PATH]" >&2; exit 2 ;;
    esac
done
[[ -x $program ]] || { echo "no program at $program (build it, or give --program)" >&2; exit 2; }

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-alias-XXXXXX)
cleanup() {
    [[ -n ${player:-} ]] && kill "$player" 2>/dev/null || true
    TAVLO_TEST_SERVER=$server bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT
TAVLO_TEST_SERVER=$server bash "$fixture" start "$dir" >/dev/null
eval "$(bash "$fixture" exports "$dir")"

sox -n -r 48000 -c 2 -b 16 "$dir/tones.wav" synth 12 sine 1000 sine 10000 gain -9 remix 1,2 1,2
paplay --client-name="Alias Probe" "$dir/tones.wav" &
player=$!
sleep 1
{ echo start; sleep 8; echo stop; sleep 0.5; echo quit; } | "$program" >"$dir/frames" 2>/dev/null || true

python3 - "$dir/frames" <<'PY'
import math, struct, sys
data = open(sys.argv[1], "rb").read()
samples, at = [], 0
while at + 5 <= len(data):
    channel, size = data[at], struct.unpack_from("<I", data, at + 1)[0]
    if channel == 2:
        samples += [s / 32768 for s in struct.unpack_from("<%dh" % (size // 2), data, at + 5)]
    at += 5 + size
rate, x = 16000, samples[2 * 16000:6 * 16000]
if len(x) < 4 * rate:
    sys.exit("channel 2 too short: %d samples" % len(samples))

def fit(x, hz):  # the least-squares sine at hz: its sine and cosine parts
    w = 2 * math.pi * hz / rate
    return (sum(v * math.sin(w * i) for i, v in enumerate(x)) * 2 / len(x),
            sum(v * math.cos(w * i) for i, v in enumerate(x)) * 2 / len(x))

def amplitude(x, hz):
    return math.hypot(*fit(x, hz))

# The clock lock may run the channel off 16000 a second by up to 0.5 % while it takes up a step:
# each quarter second on its own, at the pitch that fits it best.
ratios, tones = [], []
for start in range(0, len(x) - 4000 + 1, 4000):
    part = x[start:start + 4000]
    coarse = max((amplitude(part, 1000 + d), 1000 + d) for d in range(-10, 11))[1]
    best = max((amplitude(part, coarse + d / 10), coarse + d / 10) for d in range(-5, 6))[1]
    s, c = fit(part, best)
    w = 2 * math.pi * best / rate
    rest = [v - s * math.sin(w * i) - c * math.cos(w * i) for i, v in enumerate(part)]
    alias = max(amplitude(rest, 6 * best + d) for d in range(-3, 4))
    tones.append(math.hypot(s, c))
    ratios.append(20 * math.log10(max(alias, 1e-12) / tones[-1]))
ratios.sort()
print("1 kHz amplitude %.4f; the 10 kHz tone's alias at 6 kHz: median %.1f dB, %.1f to %.1f dB"
      " over %d quarter seconds" % (sorted(tones)[len(tones) // 2], ratios[len(ratios) // 2],
                                    ratios[0], ratios[-1], len(ratios)))
PY
