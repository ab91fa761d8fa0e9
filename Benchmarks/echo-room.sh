#!/usr/bin/env bash
# Echo removal on a rendered room: ERLE with the far end alone (echo 200 and 80 ms late), the near
# end recognised while both talk (from the start, and after 3 s of the far end alone) and with no
# echo at all, and recovery when the delay jumps by 100 ms; our stage beside speexdsp alone and
# WebRTC's canceller (what the servers' echo-cancel modules run) on the same signals. Words are judged by pocketsphinx (US English model) with a
# grammar of the test sentences, so that a far-end sentence heard in channel 1 counts as errors.
#   Benchmarks/echo-room.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
tool=$build/Benchmarks/echo_room
[[ -x $tool ]] || { echo "build $tool first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

far=("the weather report says heavy rain" "clear skies by the evening"
     "please bring the quarterly numbers" "the meeting moved to thursday"
     "we should discuss the budget" "the hiring plan is not ready")
near=("i can finish the project" "send me the draft tonight" "everyone helps next month"
      "i will read it at home" "call me after lunch" "the printer is broken again")

render() {  # voice text out.raw
    espeak-ng -v "$1" -s 140 -p "${4:-50}" -w "$work/t.wav" "$2"
    sox "$work/t.wav" -r 16000 -c 1 -b 16 -e signed -t raw "$3"
}
join() { local out=$1; shift; for s in "$@"; do out+="$s. "; done; echo "${out#. }"; }
render en-us+m3 "$(join "" "${far[@]}")" "$work/far.raw" 30
render en-us "$(join "" "${near[@]}")" "$work/near.raw"
{
    printf '#JSGF V1.0;\ngrammar room;\npublic <s> = ( '
    for s in "${far[@]}" "${near[@]}"; do printf '( %s ) | ' "$s"; done | sed 's/ | $//'
    printf ' )+ ;\n'
} > "$work/room.gram"

wer() {  # raw file [from seconds] -> word error rate against the near end, from there to its end
    # The grammar's decoder drops the whole of an utterance that ends inside a sentence, so a
    # scene whose near end starts late is judged over the near end's span alone. Its default beams
    # prune every path of a near end that a canceller has left a few decibels down with a residue
    # beside it, and then it hears nothing: a word error rate of 1 for speech it recognises whole
    # with wider beams. With these, a sentence it cannot follow costs that sentence alone.
    local span=()
    [[ -n ${2:-} ]] && span=(trim "$2" "$(python3 -c "print($(stat -c %s "$work/near.raw") / 32000 + 0.6)")")
    sox -t raw -r 16000 -e signed -b 16 -c 1 "$1" "$work/r.wav" "${span[@]}"
    local heard
    heard=$(pocketsphinx_continuous -infile "$work/r.wav" -jsgf "$work/room.gram" \
        -beam 1e-80 -wbeam 1e-60 -pbeam 1e-80 -logfn /dev/null 2>/dev/null | tr '\n' ' ')
    python3 "$here/word_error_rate.py" "${near[*]}" "$heard"
}

# A word error rate, over the near end started at each of these offsets (ms) into its scene: one
# overlap of the two voices can fall on the recogniser's edge, where a decibel decides a sentence.
shifts=(${SHIFTS:-0 250 500 750 1000 1250 1500 1750})
summary() {  # rates... -> "mean (each)"
    python3 -c "import sys; r=[float(x) for x in sys.argv[1:]]; print('%.2f (%s)' % (sum(r)/len(r), ' '.join(sys.argv[1:])))" "$@"
}

echo "clean near end: word error rate $(wer "$work/near.raw")"
for c in ${CANCELLERS:-stage speex webrtc webrtc-told webrtc-short}; do
    for scene in far200 far80 jump; do "$tool" "$c" "$scene" "$work/far.raw" "$work/near.raw" "$work/x"; done
    for scene in both200 both80 lead200 lead80; do
        given=() removed=()
        for shift in "${shifts[@]}"; do
            ECHO_ROOM_NEAR_SHIFT_MS=$shift "$tool" "$c" "$scene" "$work/far.raw" "$work/near.raw" "$work/$scene"
            from=$(python3 -c "print(max(0, ${shift} / 1000 + $([[ $scene == lead* ]] && echo 3 || echo 0) - 0.3))")
            [[ $from == 0 ]] && from=""
            [[ $c == stage ]] && given+=("$(wer "$work/$scene.mic.raw" $from)")
            removed+=("$(wer "$work/$scene.out.raw" $from)")
        done
        [[ $c == stage ]] && echo "$scene without removal: word error rate $(summary "${given[@]}")"
        echo "$c $scene: word error rate $(summary "${removed[@]}")"
    done
    "$tool" "$c" noecho "$work/far.raw" "$work/near.raw" "$work/noecho"
    echo "$c noecho: word error rate $(wer "$work/noecho.out.raw")"
done
