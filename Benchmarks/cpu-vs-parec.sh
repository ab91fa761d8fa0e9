#!/usr/bin/env bash
# CPU, memory and latency of a live two-channel capture against two parec doing the same job, on
# a private PulseAudio or PipeWire with a player on the speakers.
#
#   cpu-vs-parec.sh [--server pulse|pipewire] [--program PATH] [--window S] [--rounds N]
#                   [--bursts N] [--echo]
#
# --echo records, in place of the fake microphone, one that hears the speakers (the speakers'
# monitor remapped as a source) and starts this process with echo=cancel, so that its echo stage
# finds the echo and removes it; the parec windows record the same two sources. The latency is
# measured without echo=cancel, which would remove the bursts it times.
# --rounds 0 measures the latency alone.
# 1. Latency: this process and a `parec --latency-msec=10` beside it record the fake microphone
#    and the speakers' monitor while noise bursts are played into both; each channel's latency is
#    how much later a burst's onset reaches our stdout than the reference's (median and largest).
# 2. CPU: alternating windows, this process (mic + all system audio, stdout to /dev/null) and two
#    parec (16 kHz mono s16 of the same two sources, --latency-msec set to the latency this
#    process reached on each channel), A B A B, with idle windows before and after. CPU time is
#    the sum of every thread's run time (/proc/PID/task/*/schedstat); the server's share is its
#    CPU in the window minus the idle windows' mean (PipeWire: pipewire, pipewire-pulse and
#    wireplumber). Ratios per round (this process / two parec) and their median; the parec
#    windows against each other are the A/A spread of the method.
# 3. Memory (smaps_rollup) in each window; start-up to "ready" "idle" (median of 20).
#
# The fixture's own feeders (and on PulseAudio its keep-alive recordings) run throughout, in
# every window alike.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server=pulse
program="$root/build/Sources/TavloDodurod/TavloDodurod"
window=15
rounds=3
bursts=8
echo=0
while (($#)); do
    case $1 in
    --server) server=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --bursts) bursts=$2; shift 2 ;;
    --echo) echo=1; shift ;;
    *) echo "usage: cpu-vs-parec.sh [--server pulse|pipewire] [--program PATH] [--window S] [--rounds N] [--bursts N] [--echo]" >&2; exit 2 ;;
    esac
done
[[ $server == pulse || $server == pipewire ]] || { echo "unknown server $server" >&2; exit 2; }
[[ -x $program ]] || { echo "no program at $program (build it, or give --program)" >&2; exit 2; }
# A program just linked has its pages dirty in the page cache until they are written back (up to
# vm.dirty_expire_centisecs, 10 minutes here), and smaps counts those as the process's private
# dirty memory: write them back first, so that the figure is the process's own.
sync -- "$program"

fixture="$root/Tests/live/pulse-fixture.sh"
dir=$(mktemp -d /tmp/tavlo-cpu-XXXXXX)
cleanup() {
    TAVLO_TEST_SERVER=$server bash "$fixture" stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap cleanup EXIT

TAVLO_TEST_SERVER=$server bash "$fixture" start "$dir" >/dev/null
eval "$(bash "$fixture" exports "$dir")"
TAVLO_TEST_SERVER=$server bash "$fixture" play "$dir" "CPU Player" org.example.cpu 1000 >/dev/null
if ((echo)); then
    pactl load-module module-remap-source source_name=echo_mic master=fixture_out.monitor \
        source_properties=device.description=EchoMic >/dev/null
fi

# The server's processes: the one clients talk to, and on PipeWire the graph and session manager.
serverPids=$(cat "$dir/server.pid")
if [[ $server == pipewire ]]; then
    for pid in $(cat "$dir/server.pids"); do
        case $(cat "/proc/$pid/comm" 2>/dev/null) in
        pipewire | wireplumber) serverPids+=" $pid" ;;
        esac
    done
fi

python3 - "$server" "$program" "$window" "$rounds" "$bursts" "$serverPids" "$echo" <<'PY'
import array, os, random, select, statistics, subprocess, sys, threading, time

server, program = sys.argv[1], sys.argv[2]
window, rounds, bursts = float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
server_pids = [int(p) for p in sys.argv[6].split()]
ECHO = sys.argv[7] == "1"
PAREC = ["parec", "--raw", "--rate=16000", "--channels=1", "--format=s16le"]
MIC, SYSTEM = ("echo_mic" if ECHO else "fake_mic_a"), "fixture_out.monitor"


def cpu_ns(pids):
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that just ended
    return total


def switches(pid):
    """Context switches per thread name."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/status") as f:
                n = sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
        except FileNotFoundError:
            continue
        out[name] = out.get(name, 0) + n
    return out


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Private_Dirty:"):
                fields[parts[0][:-1]] = int(parts[1])
    return fields


class Ours:
    """This process, started and capturing the fake microphone and all system audio."""

    def __init__(self, stdout, echo=False):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=subprocess.PIPE)
        self.events = []
        self.capturing = threading.Event()
        threading.Thread(target=self._events, daemon=True).start()
        self.proc.stdin.write(b"start mic=" + MIC.encode() + (b" echo=cancel" if echo else b"") + b"\n")
        self.proc.stdin.flush()
        if not self.capturing.wait(10):
            raise SystemExit(f"no capture started: {self.events}")

    def _events(self):
        for line in self.proc.stderr:
            self.events.append(line.decode().strip())
            if b'"capturing' in line:
                self.capturing.set()

    def stop(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# --- latency ---------------------------------------------------------------------------------

class Arrivals:
    """Samples of one recording, with the monotonic time each became readable."""

    def __init__(self):
        self.samples = array.array("h")
        self.times = []  # (first sample index, time)


def read_all(fd, on_bytes, stop):
    while not stop.is_set():
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        data = os.read(fd, 1 << 16)
        if not data:
            return
        on_bytes(time.monotonic(), data)


def raw_reader(rec):
    pending = bytearray()

    def on_bytes(t, data):
        pending.extend(data)
        whole = len(pending) // 2 * 2
        if whole:
            rec.times.append((len(rec.samples), t))
            rec.samples.frombytes(bytes(pending[:whole]))
            del pending[:whole]
    return on_bytes


def frame_reader(recs):
    pending = bytearray()

    def on_bytes(t, data):
        pending.extend(data)
        while len(pending) >= 5:
            length = int.from_bytes(pending[1:5], "little")
            if len(pending) < 5 + length:
                break
            rec = recs[pending[0]]
            rec.times.append((len(rec.samples), t))
            rec.samples.frombytes(bytes(pending[5:5 + length]))
            del pending[:5 + length]
    return on_bytes


def onsets(rec):
    """Arrival times of the bursts' onsets: the second difference stands far above the tones'."""
    x, found, last, k = rec.samples, [], -10**9, 0
    for n in range(2, len(x)):
        if abs(x[n] - 2 * x[n - 1] + x[n - 2]) > 6000 and n - last > 8000:
            while k + 1 < len(rec.times) and rec.times[k + 1][0] <= n:
                k += 1
            found.append(rec.times[k][1])
            last = n
        elif abs(x[n] - 2 * x[n - 1] + x[n - 2]) > 6000:
            last = n
    return found


def burst_signal(count):
    rng = random.Random(16)
    out = array.array("h")
    for _ in range(count):
        gap = int(48000 * (1.0 + rng.random() * 0.4))
        out.extend([0] * (2 * gap))
        for _ in range(48000 * 60 // 1000):
            v = rng.randint(-16000, 16000)
            out.extend((v, v))
    out.extend([0] * (2 * 48000))
    return out.tobytes()


def measure_latency():
    stop = threading.Event()
    ours_mic, ours_sys, ref_mic, ref_sys = Arrivals(), Arrivals(), Arrivals(), Arrivals()
    ours = Ours(subprocess.PIPE)
    refs = [subprocess.Popen(PAREC + ["--latency-msec=10", f"--device={d}"], stdout=subprocess.PIPE)
            for d in (MIC, SYSTEM)]
    threads = [threading.Thread(target=read_all, args=(ours.proc.stdout.fileno(),
                                frame_reader({1: ours_mic, 2: ours_sys}), stop)),
               threading.Thread(target=read_all, args=(refs[0].stdout.fileno(), raw_reader(ref_mic), stop)),
               threading.Thread(target=read_all, args=(refs[1].stdout.fileno(), raw_reader(ref_sys), stop))]
    for t in threads:
        t.start()
    time.sleep(2)
    signal = burst_signal(bursts)
    players = [subprocess.Popen(["pacat", "--raw", "--rate=48000", "--channels=2", "--format=s16le",
                                 f"--device={sink}", "--client-name=bursts"], stdin=subprocess.PIPE)
               for sink in ("mic_a_feed", "fixture_out")]
    feeders = [threading.Thread(target=lambda p=p: (p.stdin.write(signal), p.stdin.close()))
               for p in players]
    for f in feeders:
        f.start()
    for p in players:
        p.wait()
    time.sleep(1)
    stop.set()
    for t in threads:
        t.join()
    ours.stop()
    for r in refs:
        r.kill()
        r.wait()
    result = {}
    for name, mine, ref in (("mic", ours_mic, ref_mic), ("system", ours_sys, ref_sys)):
        a, b = onsets(mine), onsets(ref)
        delays = []
        for t in b:
            near = [s - t for s in a if -0.2 < s - t < 0.5]
            if near:
                delays.append(min(near, key=abs) * 1000)
        if len(delays) < max(1, bursts // 2):
            raise SystemExit(f"{name}: found {len(a)} bursts in ours, {len(b)} in parec's; "
                             f"matched {len(delays)}")
        result[name] = (statistics.median(delays), max(delays), len(delays))
    return result


# --- CPU windows ------------------------------------------------------------------------------

def measured(pids):
    before, server_before, t0 = cpu_ns(pids), cpu_ns(server_pids), time.monotonic()
    sw_before = [switches(p) for p in pids]
    time.sleep(window)
    seconds = time.monotonic() - t0
    sw_after = [switches(p) for p in pids]
    wakes = {}
    for b, a in zip(sw_before, sw_after):
        for name, n in a.items():
            wakes[name] = wakes.get(name, 0) + (n - b.get(name, 0)) / seconds
    return {"cpu": (cpu_ns(pids) - before) / 1e9 / seconds * 1000,
            "server": (cpu_ns(server_pids) - server_before) / 1e9 / seconds * 1000,
            "wakes": wakes}


def window_ours():
    with open(os.devnull, "wb") as null:
        ours = Ours(null, ECHO)
        time.sleep(2)
        m = measured([ours.proc.pid])
        m["memory"] = memory(ours.proc.pid)
        ours.stop()
    return m


def window_parec(latency):
    procs = [subprocess.Popen(PAREC + [f"--latency-msec={latency[name]}", f"--device={device}"],
                              stdout=subprocess.DEVNULL)
             for name, device in (("mic", MIC), ("system", SYSTEM))]
    time.sleep(2)
    m = measured([p.pid for p in procs])
    mems = [memory(p.pid) for p in procs]
    m["memory"] = {k: sum(x[k] for x in mems) for k in mems[0]}
    for p in procs:
        p.kill()
        p.wait()
    return m


def window_idle():
    return measured([])


def startup(n=20):
    times = []
    for _ in range(n):
        t0 = time.monotonic()
        p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        line = p.stderr.readline()
        times.append((time.monotonic() - t0) * 1000)
        if b'"idle"' not in line:
            raise SystemExit(f"unexpected first event {line!r}")
        p.stdin.close()
        p.wait()
    return statistics.median(times)


# --- run ---------------------------------------------------------------------------------------

print(f"server: {server}; windows of {window:g} s, {rounds} rounds; CPU in ms per second (0.1 % of a core)",
      flush=True)
lat = measure_latency()
latency = {name: max(10, round(lat[name][0] + 10)) for name in lat}
for name, (median, largest, n) in lat.items():
    print(f"latency beyond a 10 ms parec, {name}: median {median:.0f} ms, largest {largest:.0f} ms "
          f"({n} bursts); parec --latency-msec={latency[name]} for the comparison", flush=True)

if rounds == 0:  # the latency alone
    sys.exit(0)
idle = [window_idle()]
rows = []
for r in range(rounds):
    a, b = window_ours(), window_parec(latency)
    rows.append((a, b))
    print(f"round {r + 1}: ours {a['cpu']:.1f} (server {a['server']:.1f}), "
          f"two parec {b['cpu']:.1f} (server {b['server']:.1f})", flush=True)
idle.append(window_idle())
base = statistics.mean(w["server"] for w in idle)
print("idle server: " + ", ".join(f"{w['server']:.1f}" for w in idle))

def added(w):
    return w["server"] - base

print()
print(f"| round | this process | server added | two parec | server added | process ratio | total ratio |")
print(f"|---|---|---|---|---|---|---|")
ratios, totals = [], []
for i, (a, b) in enumerate(rows):
    ratio = a["cpu"] / b["cpu"]
    total = (a["cpu"] + added(a)) / (b["cpu"] + added(b))
    ratios.append(ratio)
    totals.append(total)
    print(f"| {i + 1} | {a['cpu']:.2f} | {added(a):.2f} | {b['cpu']:.2f} | {added(b):.2f} | "
          f"{ratio:.2f} | {total:.2f} |")
print(f"| median | | | | | **{statistics.median(ratios):.2f}** | **{statistics.median(totals):.2f}** |")
med = {k: statistics.median(f(w) for w in ws) for k, f, ws in (
    ("a", lambda w: w["cpu"], [a for a, _ in rows]), ("a+", added, [a for a, _ in rows]),
    ("b", lambda w: w["cpu"], [b for _, b in rows]), ("b+", added, [b for _, b in rows]))}
print(f"| medians | {med['a']:.2f} | {med['a+']:.2f} | {med['b']:.2f} | {med['b+']:.2f} | "
      f"{med['a'] / med['b']:.2f} | {(med['a'] + med['a+']) / (med['b'] + med['b+']):.2f} |")
aa = [(x[1]["cpu"] + added(x[1])) / (y[1]["cpu"] + added(y[1])) for x, y in zip(rows, rows[1:])]
if aa:
    print(f"\nA/A, total of one parec window over the next: {', '.join(f'{x:.2f}' for x in aa)}")

ours_mem = [a["memory"] for a, _ in rows]
parec_mem = [b["memory"] for _, b in rows]
print(f"\n| figure | this process | two parec |")
print(f"|---|---|---|")
print(f"| latency beyond a 10 ms parec, mic (median / largest) | {lat['mic'][0]:.0f} / {lat['mic'][1]:.0f} ms | |")
print(f"| latency beyond a 10 ms parec, system (median / largest) | {lat['system'][0]:.0f} / {lat['system'][1]:.0f} ms | |")
print(f"| resident | {max(m['Rss'] for m in ours_mem) / 1024:.1f} MiB | "
      f"{max(m['Rss'] for m in parec_mem) / 1024:.1f} MiB |")
print(f"| private dirty | {max(m['Private_Dirty'] for m in ours_mem) / 1024:.2f} MiB | "
      f"{max(m['Private_Dirty'] for m in parec_mem) / 1024:.2f} MiB |")
print(f"| start-up to ready idle (median of 20) | {startup():.1f} ms | |")

wakes = {}
for a, _ in rows:
    for name, n in a["wakes"].items():
        wakes.setdefault(name, []).append(n)
print("\ncontext switches per second, this process's threads: " +
      ", ".join(f"{name} {statistics.median(v):.0f}" for name, v in sorted(wakes.items())))
PY
