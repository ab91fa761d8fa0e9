#!/usr/bin/env python3
"""Records the microphone and system audio to mic.wav and system.wav until Ctrl-C (or for
--seconds), printing both levels twice a second. The files are valid whenever it stops."""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
from typing import Dict, Optional

from tavlododurod import (
    MIC,
    SAMPLE_RATE,
    SYSTEM,
    Capture,
    Channel,
    Helper,
    LevelMeter,
    TavloError,
    WavWriter,
)


async def print_events(capture: Capture) -> None:
    async for event in capture.events:
        print(f"{event.kind}: {event.detail}", file=sys.stderr)


async def record(folder: str, seconds: Optional[float], mic: Optional[str], app: Optional[str],
                 interrupted: asyncio.Event) -> None:
    async with Helper.start() as helper, helper.capture(mic=mic, app=app, restart=True) as capture:
        events = asyncio.ensure_future(print_events(capture))
        meters: Dict[Channel, LevelMeter] = {MIC: LevelMeter(), SYSTEM: LevelMeter()}
        with WavWriter(os.path.join(folder, "mic.wav")) as mic_file, \
                WavWriter(os.path.join(folder, "system.wav")) as system_file:
            files = {MIC: mic_file, SYSTEM: system_file}
            shown = 0
            async for chunk in capture.chunks():
                out = files[chunk.channel]
                # Lines the file up with the time line wherever a channel has no audio.
                out.write_silence(chunk.index - out.samples)
                out.write(chunk.samples)
                meters[chunk.channel].add(chunk.samples)
                if chunk.end - shown >= SAMPLE_RATE // 2:
                    shown = chunk.end
                    levels = [f"{c} {LevelMeter.bar(meters[c].take()[0], 20)}" for c in (MIC, SYSTEM)]
                    print(f"{shown / SAMPLE_RATE:7.1f} s  " + "  ".join(levels), flush=True)
                if seconds is not None and min(f.samples for f in files.values()) >= seconds * SAMPLE_RATE:
                    break
                if interrupted.is_set():
                    break
        events.cancel()


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--folder", default=".")
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--mic", help="a device UID (default: the default input)")
    parser.add_argument("--app", help="an application's bundle ID (default: all system audio)")
    args = parser.parse_args()
    task = asyncio.current_task()
    assert task is not None
    # Ctrl-C cancels the recording: the capture stops, the helper quits, the files close. The
    # flag ends it all the same should a wait inside swallow the cancellation.
    interrupted = asyncio.Event()

    def interrupt() -> None:
        interrupted.set()
        if task is not None:
            task.cancel()

    asyncio.get_running_loop().add_signal_handler(signal.SIGINT, interrupt)
    try:
        await record(args.folder, args.seconds, args.mic, args.app, interrupted)
    except asyncio.CancelledError:
        return 130
    except TavloError as error:
        print(f"record: {error}", file=sys.stderr)
        return 1
    return 130 if interrupted.is_set() else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
