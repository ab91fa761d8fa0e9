"""The client against the real TavloDodurod ($TAVLO_HELPER) on a private audio server.

The server comes from Tests/live/pulse-fixture.sh (PulseAudio, or PipeWire when
TAVLO_TEST_SERVER=pipewire): fake microphones at 440 Hz (fake_mic_a, the default) and 660 Hz
(fake_mic_b); each test class adds a player of 1000 Hz.
"""

import array
import asyncio
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "src"))

from waiting import until  # noqa: E402

from tavlododurod import (  # noqa: E402
    MIC,
    SYSTEM,
    AudioLost,
    Dropped,
    FatalError,
    Helper,
    Restarted,
)

FIXTURE = os.environ.get("TAVLO_PULSE_FIXTURE") or os.path.join(
    HERE, "..", "..", "..", "Tests", "live", "pulse-fixture.sh"
)
PLAYER_ID = "org.example.player"
PLAYER_HZ = 1000
SECOND = 16000  # samples of one channel


def frequency(pcm, seconds=0.5):
    """The frequency of a clean tone in the last `seconds` of `pcm`, from its zero crossings."""
    samples = pcm[-int(seconds * SECOND) :]
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / 16000)


def heard(pcm):
    """`pcm` less its last quarter second: a channel ends at the moment of "stop", with silence
    for what a path just back from a server restart, still slow, had not delivered by then."""
    return pcm[: -SECOND // 4]


class Tap:
    """Reads both channels and the events of a capture in tasks of their own."""

    def __init__(self, capture):
        self.audio = {MIC: array.array("h"), SYSTEM: array.array("h")}
        self.ended = {MIC: False, SYSTEM: False}
        self.events = []
        self._tasks = [
            asyncio.ensure_future(self._read(MIC, capture.mic)),
            asyncio.ensure_future(self._read(SYSTEM, capture.system)),
            asyncio.ensure_future(self._collect(capture.events)),
        ]

    async def _read(self, channel, chunks):
        async for chunk in chunks:
            # Nothing is dropped or doubled: each chunk starts where the last ended.
            assert chunk.index == len(self.audio[channel]), (chunk.index, len(self.audio[channel]))
            self.audio[channel].extend(chunk.samples)
        self.ended[channel] = True

    async def _collect(self, events):
        async for event in events:
            self.events.append(event)

    def details(self, prefix):
        return [e.detail for e in self.events if e.detail.startswith(prefix)]

    async def until(self, condition, what, timeout=10.0):
        """`until`, and a reader's failure is raised at once."""

        def settled():
            for task in self._tasks:
                if task.done() and task.exception():
                    raise task.exception()
            return condition()

        await until(settled, what, timeout)

    async def more(self, channel, seconds):
        """Waits until `channel` has brought `seconds` more audio."""
        target = len(self.audio[channel]) + int(seconds * SECOND)
        await self.until(lambda: len(self.audio[channel]) >= target, f"audio on {channel}")

    async def finish(self):
        """After the capture ended: every reader ends by itself."""
        await asyncio.wait_for(asyncio.gather(*self._tasks), 5)


class LiveServer(unittest.IsolatedAsyncioTestCase):
    """One private server for each class, stopped by its fixture when the class ends."""

    @classmethod
    def setUpClass(cls):
        cls.program = os.environ.get("TAVLO_HELPER")
        if not cls.program:
            raise unittest.SkipTest("TAVLO_HELPER is not set: the path of TavloDodurod")
        cls.dir = tempfile.mkdtemp(prefix="tavlo-py-")
        try:
            cls.start_server()
        except BaseException:
            cls.stop_server()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_server()

    @classmethod
    def fixture(cls, *arguments):
        # Files, not pipes: the server and players it leaves running hold its outputs open.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            done = subprocess.run(
                ["bash", FIXTURE, arguments[0], cls.dir, *arguments[1:]],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=60,
            )
            out.seek(0)
            err.seek(0)
            if done.returncode != 0:
                raise RuntimeError(f"pulse-fixture.sh {arguments[0]} failed: {err.read()}")
            return out.read()

    @classmethod
    def start_server(cls):
        cls.env = dict(os.environ)
        for line in cls.fixture("start").splitlines():
            name, equals, value = line.partition("=")
            if equals:
                cls.env[name] = value
            else:
                cls.env.pop(name, None)
        cls.fixture("play", "player", PLAYER_ID, str(PLAYER_HZ))

    @classmethod
    def stop_server(cls):
        subprocess.run(
            ["bash", FIXTURE, "stop", cls.dir], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
        )
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def pactl(cls, *arguments):
        return subprocess.run(
            ["pactl", *arguments], env=cls.env, check=True, capture_output=True, text=True,
            timeout=10,
        ).stdout

    @classmethod
    def unload(cls, source):
        for line in cls.pactl("list", "short", "modules").splitlines():
            if f"source_name={source} " in line + " ":
                cls.pactl("unload-module", line.split()[0])
                return
        raise AssertionError(f"no module made {source}")

    def helper(self):
        return Helper.start(self.program, self.env)


class Capturing(LiveServer):
    async def test_listings(self):
        async with self.helper() as helper:
            devices = {d.uid: d for d in await helper.devices()}
            self.assertTrue(devices["fake_mic_a"].is_default)
            self.assertEqual(devices["fake_mic_b"].name, "Fake Mic B")
            sources = {s.bundle_id: s for s in await helper.audio_sources()}
            self.assertTrue(sources[PLAYER_ID].has_audio)
            self.assertTrue(await helper.check_screen())

    async def test_each_tone_comes_on_its_channel(self):
        async with self.helper() as helper:
            for mic, hz in (("fake_mic_a", 440), ("fake_mic_b", 660)):
                with self.subTest(mic):
                    async with helper.capture(mic=mic, app=PLAYER_ID) as capture:
                        self.assertEqual(capture.detail, "capturing mic=true system=true")
                        self.assertEqual(capture.start_errors, [])
                        tap = Tap(capture)
                        await tap.more(MIC, 1.5)
                        await tap.more(SYSTEM, 1.5)
                    await tap.finish()
                    self.assertAlmostEqual(frequency(tap.audio[MIC]), hz, delta=10)
                    self.assertAlmostEqual(frequency(tap.audio[SYSTEM]), PLAYER_HZ, delta=10)
                    self.assertEqual(capture.dropped, {MIC: 0, SYSTEM: 0})
        self.assertEqual(helper.returncode, 0)

    async def test_a_microphone_that_is_not_there_falls_back_to_the_default(self):
        async with self.helper() as helper:
            # Its spaces would split it on the wire, unencoded.
            async with helper.capture(mic="no such mic", app="org.example.gone") as capture:
                self.assertEqual(capture.start_errors, [
                    "mic device no such mic unavailable — using system default",
                    "audio source org.example.gone unavailable — capturing all system audio",
                ])
                tap = Tap(capture)
                await tap.more(MIC, 1.0)
            await tap.finish()
            self.assertAlmostEqual(frequency(tap.audio[MIC]), 440, delta=10)


class Policies(LiveServer):
    async def test_the_time_line_keeps_to_the_host_clock_under_backpressure(self):
        async with self.helper() as helper:
            async with helper.capture(app=PLAYER_ID, buffer_seconds=0.5) as capture:
                # Reading nothing holds the process back: the audio waits in the server.
                await until(lambda: not capture._room.is_set(), "the reader to stop")
                behind = lambda: time.monotonic() - capture.capturing_at - 0.5  # noqa: E731
                await until(lambda: behind() > 2.0, "2 s of audio held back")
                tap = Tap(capture)
                # It catches up, with nothing lost: sample n came at capturing_at + n/16000.
                for channel in (MIC, SYSTEM):
                    await tap.until(
                        lambda: len(tap.audio[channel]) / SECOND > behind() + 0.25,
                        f"{channel} to catch up")
                now = time.monotonic() - capture.capturing_at
                for channel in (MIC, SYSTEM):
                    self.assertAlmostEqual(len(tap.audio[channel]) / SECOND, now, delta=0.5)
            await tap.finish()
            self.assertEqual([e for e in tap.events if isinstance(e, (AudioLost, Dropped))], [])
            self.assertAlmostEqual(frequency(tap.audio[MIC]), 440, delta=10)
            self.assertAlmostEqual(frequency(tap.audio[SYSTEM]), PLAYER_HZ, delta=10)

    async def test_drop_reports_each_span_where_the_next_chunk_shows_it(self):
        async with self.helper() as helper:
            async with helper.capture(app=PLAYER_ID, policy="drop", buffer_seconds=0.2) as capture:
                await until(lambda: capture.dropped[MIC] > SECOND, "a dropped second")
                ends, gaps, chunks = {MIC: 0, SYSTEM: 0}, [], 0
                async for chunk in capture.chunks():
                    if chunk.index != ends[chunk.channel]:
                        gaps.append((chunk.channel, ends[chunk.channel], chunk.index - ends[chunk.channel]))
                    ends[chunk.channel] = chunk.end
                    chunks += 1
                    if min(ends.values()) > capture.dropped[MIC] + SECOND:
                        break
                events = []
                while (event := await capture.next_event(0)) is not None:
                    events.append(event)
            dropped = [(e.channel, e.index, e.samples) for e in events if isinstance(e, Dropped)]
            self.assertGreater(len(gaps), 0)
            self.assertEqual(gaps, dropped[: len(gaps)])


class LosingMicrophones(LiveServer):
    async def test_the_chosen_microphone_then_every_microphone_goes(self):
        async with self.helper() as helper:
            async with helper.capture(mic="fake_mic_b", app=PLAYER_ID) as capture:
                tap = Tap(capture)
                await tap.more(MIC, 0.5)
                self.assertAlmostEqual(frequency(tap.audio[MIC], 0.25), 660, delta=10)

                await asyncio.to_thread(self.unload, "fake_mic_b")
                fallback = "mic device fake_mic_b unavailable — using system default"
                await tap.until(lambda: tap.details(fallback), "the fallback")
                await tap.more(MIC, 1.0)
                self.assertAlmostEqual(frequency(tap.audio[MIC]), 440, delta=10)

                # No input left: the microphone's channel ends, system audio goes on.
                await asyncio.to_thread(self.unload, "fake_mic_a")
                await tap.until(lambda: tap.ended[MIC], "the end of the microphone channel")
                self.assertEqual(len(tap.details("microphone stream stopped: ")), 1)
                self.assertIn(MIC, capture.stream_stopped)
                await tap.more(SYSTEM, 1.0)
                self.assertAlmostEqual(frequency(tap.audio[SYSTEM]), PLAYER_HZ, delta=10)
            await tap.finish()
        self.assertEqual(helper.returncode, 0)


class ServerKilled(LiveServer):
    @classmethod
    def kill_server(cls):
        """Ends the server at once, as a crash would (on PipeWire: pipewire-pulse)."""
        with open(os.path.join(cls.dir, "server.pid")) as file:
            pid = int(file.read())
        os.kill(pid, signal.SIGKILL)

    @classmethod
    def restart_server(cls):
        """Starts a fresh server at the same address."""
        cls.fixture("stop")
        # A killed server leaves its sockets behind, and the fixture waits for new ones.
        runtime = os.path.join(cls.dir, "runtime")
        for name in os.listdir(runtime):
            path = os.path.join(runtime, name)
            if stat.S_ISSOCK(os.lstat(path).st_mode) or name.endswith(".lock"):
                os.unlink(path)
        cls.start_server()

    async def test_both_channels_end_and_a_new_capture_runs_once_it_is_back(self):
        async with self.helper() as helper:
            async with helper.capture() as capture:
                tap = Tap(capture)
                await tap.more(MIC, 0.5)
                await tap.more(SYSTEM, 0.5)
                self.kill_server()
                await tap.until(lambda: all(tap.ended.values()), "the end of both channels")
                self.assertEqual(set(capture.stream_stopped), {MIC, SYSTEM})
                self.assertEqual(len(tap.details("microphone stream stopped: ")), 1)
                self.assertEqual(len(tap.details("system audio stream stopped: ")), 1)
            await tap.finish()

            # The process goes on: without a server nothing can start, and with one back at
            # its address the same session captures again.
            with self.assertRaises(FatalError):
                async with helper.capture():
                    pass
            await asyncio.to_thread(self.restart_server)
            async with helper.capture() as capture:
                tap = Tap(capture)
                await tap.more(MIC, 1.0)
            await tap.finish()
            self.assertAlmostEqual(frequency(heard(tap.audio[MIC])), 440, delta=10)
        self.assertEqual(helper.returncode, 0)

    async def test_a_restart_fills_the_gap_once_the_server_is_back(self):
        async with self.helper() as helper:
            async with helper.capture(restart=True) as capture:
                tap = Tap(capture)
                await tap.more(MIC, 0.5)
                await tap.more(SYSTEM, 0.5)
                self.kill_server()
                await tap.until(lambda: capture.stream_stopped, "a stopped stream")
                await asyncio.to_thread(self.restart_server)
                await tap.until(lambda: capture.restarts >= 1, "the restart", timeout=20)
                await tap.more(MIC, 1.0)
                await tap.more(SYSTEM, 1.0)
                now = time.monotonic() - capture.capturing_at
            await tap.finish()
            self.assertFalse(any(tap.ended[c] and c in capture.stream_stopped and
                                 len(tap.audio[c]) / SECOND < now - 1 for c in (MIC, SYSTEM)))
            # A start that met the server before its devices were back brought fewer channels,
            # and was tried again.
            restarted = [e for e in tap.events if isinstance(e, Restarted)]
            self.assertIn(len(restarted), (1, 2))
            self.assertEqual(restarted[-1].running, {MIC: True, SYSTEM: True})
            self.assertGreater(restarted[-1].silence[MIC], 0)
            # Both files run to the same moment: the gap is silence of its length.
            for channel in (MIC, SYSTEM):
                self.assertAlmostEqual(len(tap.audio[channel]) / SECOND, now, delta=0.5)
            self.assertAlmostEqual(frequency(heard(tap.audio[MIC])), 440, delta=10)
        self.assertEqual(helper.returncode, 0)


if __name__ == "__main__":
    unittest.main()
