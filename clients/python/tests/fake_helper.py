#!/usr/bin/env python3
"""A stand-in for TavloDodurod that plays one scripted scenario ($FAKE_SCENARIO).

Every command line it reads is appended to $FAKE_LOG. While capturing it writes frames of
160 samples on each channel; sample n of a run holds the value n % 32768.
"""
import json
import os
import signal
import sys
import threading
import time

scenario = os.environ.get("FAKE_SCENARIO", "normal")
log_path = os.environ.get("FAKE_LOG")
write_lock = threading.Lock()


def event(**fields):
    with write_lock:
        sys.stderr.write(json.dumps(fields, sort_keys=True, ensure_ascii=False, separators=(",", ":")) + "\n")
        sys.stderr.flush()


def raw_stderr(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


SAMPLES = 160


def frame(channel, index):
    first = index * SAMPLES
    payload = b"".join(((first + i) % 32768).to_bytes(2, "little") for i in range(SAMPLES))
    return bytes([channel]) + len(payload).to_bytes(4, "little") + payload


class Frames(threading.Thread):
    """Writes frames until stopped; `pace` seconds between rounds (0: as fast as the pipe takes)."""

    def __init__(self, channels, pace=0.01, limit=None, first=0):
        super().__init__(daemon=True)
        self.index = first
        self.channels = channels
        self.pace = pace
        self.limit = limit
        self.halt = threading.Event()

    def run(self):
        index = self.index
        began = time.monotonic() - index * self.pace
        while not self.halt.is_set() and (self.limit is None or index < self.limit):
            for channel in self.channels:
                os.write(1, frame(channel, index))
            index += 1
            self.index = index
            if self.pace:
                # Paced by the clock, as a real run: sample n at n / 16000 s.
                time.sleep(max(0.0, began + index * self.pace - time.monotonic()))

    def stop(self):
        self.halt.set()
        self.join()  # its frame in flight goes out whole first, as the real process does


def main():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if scenario == "no-ready":
        time.sleep(60)
        return 0
    event(event="ready", detail="idle")
    frames = None
    starts = 0
    for line in sys.stdin:
        command = line.strip()
        if log_path:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(command + "\n")
        word = command.split(" ")[0].lower()
        if word == "devices":
            if scenario == "mute":
                continue
            event(event="devices", devices=[
                {"isDefault": True, "name": "Fake Mic A", "uid": "fake_mic_a"},
                {"isDefault": False, "name": "Fake Mic B", "uid": "fake_mic_b"},
            ])
        elif word == "audiosources":
            event(event="audiosources", sources=[
                {"bundleId": "org.example.player", "hasAudio": True, "name": "Player"},
            ])
        elif word == "checkscreen":
            event(event="screenpermissioncheck", granted=True)
        elif word == "start":
            starts += 1
            if scenario == "start-fatal" or (scenario == "restart" and starts == 2):
                event(event="error", detail="microphone: no input device available")
                event(event="error", detail="system audio: no display available")
                event(event="fatal", detail="start failed: no audio source available")
                continue
            if scenario == "partial-restart" and starts == 2:
                event(event="error", detail="system audio: no display available")
                event(event="ready", detail="capturing mic=true system=false")
                frames = Frames([MIC])
                frames.start()
                continue
            if "mic=missing" in command:
                event(event="error", detail="mic device missing unavailable — using system default")
            if scenario == "slow-start":
                time.sleep(0.5)
            event(event="ready", detail="capturing mic=true system=true")
            if faulted():
                continue
            if scenario == "flood":
                frames = Frames([MIC, SYSTEM], pace=0)
            else:
                frames = Frames([MIC, SYSTEM])
            frames.start()
            if scenario in ("system-stops", "restart", "partial-restart") and starts == 1:
                time.sleep(0.1)
                frames.stop()
                event(event="error", detail="system audio stream stopped: Connection terminated")
                frames = Frames([MIC], first=frames.index)
                frames.start()
            if scenario == "hang":
                time.sleep(0.2)
                frames.stop()
                hang()
        elif word == "stop":
            if scenario == "stuck":
                continue
            if scenario == "die-on-stop":
                os._exit(4)
            if frames:
                frames.stop()
                frames = None
                event(event="ready", detail="stopped")
        elif word == "quit":
            if scenario == "stuck":
                continue
            if frames:
                frames.stop()
                event(event="ready", detail="stopped")
            return 0
    if scenario == "stuck":
        time.sleep(60)
    return 0


MIC, SYSTEM = 1, 2


def hang():
    """Alive, but takes no more input and writes nothing: as a process stopped in a debugger."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    while True:
        time.sleep(60)


def faulted():
    """The scenario's fault, some frames after the run began; True when one came."""
    if scenario not in ("internal", "die", "truncated", "bad-frame", "bad-json"):
        return False
    for index in range(5):
        os.write(1, frame(MIC, index))
    if scenario == "internal":
        event(event="fatal", detail="internal error: boom")
        sys.exit(1)
    if scenario == "die":
        raw_stderr("something broke")
        os._exit(3)
    if scenario == "truncated":
        os.write(1, frame(SYSTEM, 0)[:40])
        os.close(1)
    if scenario == "bad-frame":
        os.write(1, b"\x09" + (320).to_bytes(4, "little") + bytes(320))
    if scenario == "bad-json":
        raw_stderr('{"event":"ready","detail":')
    return True


if __name__ == "__main__":
    sys.exit(main())
