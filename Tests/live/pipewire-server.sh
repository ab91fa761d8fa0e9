# PipeWire with WirePlumber and pipewire-pulse in place of PulseAudio, for pulse-fixture.sh, which
# sources this file with its private environment already exported (HOME, XDG_RUNTIME_DIR,
# XDG_CONFIG_HOME, PULSE_RUNTIME_PATH, PULSE_SERVER). Runs as root without systemd: a private
# session bus stands in for the user's.
#
#   pipewire_start DIR PA   start the servers in DIR, then replay the server script PA (the
#                           PulseAudio one, same devices) through pactl; pipewire-pulse's PID,
#                           the server that clients talk to, goes to DIR/server.pid
#   pipewire_stop DIR       stop what pipewire_start started, pipewire-pulse included

# Waits until the file exists, up to 10 s.
pipewire_wait_file() {
    for _ in $(seq 100); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    echo "pipewire-server: $1 did not appear" >&2
    return 1
}

pipewire_start() {
    local dir=$1 script=$2
    export XDG_STATE_HOME="$dir/state" PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus"
    unset PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
    # Only the fake devices: never open the machine's own sound cards, cameras or Bluetooth.
    mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
    cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/60-fixture.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
    echo "bluez_monitor.enabled = false" >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/60-fixture.lua"
    # Graph cycles of 1024 frames (21 ms, PipeWire's default quantum) at the least. At the 256 that
    # 10 ms fragments ask for, a busy machine misses a cycle now and then, and a fake microphone, a
    # loopback from a feed sink's clock to another, drops that cycle's audio (parec hears it too).
    mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
    cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/60-fixture.conf" <<'CONF'
context.properties = {
    default.clock.min-quantum = 1024
}
CONF
    : >"$dir/server.pids"

    dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
        >>"$dir/server.log" 2>&1 &
    echo $! >>"$dir/server.pids"
    pipewire_wait_file "$dir/runtime/bus" || return 1
    pipewire >>"$dir/server.log" 2>&1 &
    echo $! >>"$dir/server.pids"
    pipewire_wait_file "$dir/runtime/pipewire-0" || return 1
    wireplumber >>"$dir/server.log" 2>&1 &
    echo $! >>"$dir/server.pids"
    pipewire-pulse >>"$dir/server.log" 2>&1 &
    echo $! >"$dir/server.pid"
    pipewire_wait_file "$dir/runtime/native" || return 1
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done

    local command module args
    while read -r command module args; do
        [[ $module == module-native-protocol-unix ]] && continue
        pactl "$command" "$module" ${args:+"$args"} >/dev/null || return 1
    done <"$script"
    # WirePlumber picks the defaults on its own while it settles: wait until it shows the ones
    # the script chose, so that no test starts while they may still change.
    local sink source
    sink=$(awk '$1 == "set-default-sink" { print $2 }' "$script")
    source=$(awk '$1 == "set-default-source" { print $2 }' "$script")
    for _ in $(seq 100); do
        [[ $(pactl get-default-sink 2>/dev/null) == "$sink" &&
            $(pactl get-default-source 2>/dev/null) == "$source" ]] && return 0
        sleep 0.1
    done
    echo "pipewire-server: the defaults did not settle on $sink and $source" >&2
    return 1
}

# Whether the process runs: an ended one may stay a zombie for a while before it is reaped.
pipewire_running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

pipewire_stop() {
    local dir=$1 pids=() pid
    [[ -f $dir/server.pids ]] || return 0
    [[ -f $dir/server.pid ]] && pids+=($(cat "$dir/server.pid"))
    pids+=($(tac "$dir/server.pids"))
    kill "${pids[@]}" 2>/dev/null || true
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do pipewire_running "$pid" || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -f "$dir/server.pid" "$dir/server.pids"
}
