# Sourced by the CPU scripts: a private server for the measurement, stopped on exit, with this
# shell pointed at it, and the helpers that read CPU time. Needs $seconds (window length).
fixture="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-cpu-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

bash "$fixture" start "$dir" >"$dir/start.out"
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config"
export PULSE_COOKIE="$dir/runtime/cookie" PULSE_SERVER="unix:$dir/runtime/native"
server=$(cat "$dir/server.pid")
hz=$(getconf CLK_TCK)

ticks() { # PID -> user+system clock ticks so far
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
per_minute() { # TICKS -> CPU seconds per minute of wall time
    awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f", t / hz * 60 / s }'
}
