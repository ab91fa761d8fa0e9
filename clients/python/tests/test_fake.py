"""The client against a scripted stand-in for TavloDodurod: the paths a real server can't produce."""

import asyncio
import os
import stat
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
    AlreadyCapturing,
    AudioSource,
    Device,
    Dropped,
    FatalError,
    Helper,
    HelperDied,
    HelperNotFound,
    HelperTimeout,
    ProtocolError,
    Restarted,
    StreamStopped,
    TavloError,
    UsageError,
    start_command,
)

FAKE = os.path.join(HERE, "fake_helper.py")
SECOND = 16000


def pattern_at(chunk, base=0):
    """Whether the chunk holds the fake's pattern (sample n of a run is n % 32768) for a run
    that began at sample `base` of the time line."""
    first = chunk.index - base
    return list(chunk.samples) == [(first + i) % 32768 for i in range(len(chunk.samples))]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def buffered(capture):
    return {name: channel.size for name, channel in capture._channels.items()}


class FakeHelperTests(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.log = os.path.join(folder.name, "commands")

    def fake(self, scenario, **options):
        env = dict(os.environ, FAKE_SCENARIO=scenario, FAKE_LOG=self.log)
        return Helper.start(FAKE, env, **options)

    def commands(self):
        with open(self.log, encoding="utf-8") as log:
            return log.read().splitlines()

    async def test_a_session_lists_captures_and_ends_in_order(self):
        async with self.fake("normal") as helper:
            self.assertEqual(
                await helper.devices(),
                [Device("fake_mic_a", "Fake Mic A", True), Device("fake_mic_b", "Fake Mic B", False)],
            )
            self.assertEqual(
                await helper.audio_sources(), [AudioSource("org.example.player", "Player", True)]
            )
            self.assertTrue(await helper.check_screen())
            before = time.monotonic()
            async with helper.capture(mic="missing", app="org.example.player") as capture:
                self.assertLessEqual(before, capture.capturing_at)
                self.assertLessEqual(capture.capturing_at, time.monotonic())
                self.assertEqual(capture.detail, "capturing mic=true system=true")
                self.assertTrue(capture.mic_running and capture.system_running)
                self.assertEqual(
                    capture.start_errors, ["mic device missing unavailable — using system default"]
                )
                # Each channel in order on its time line, nothing lost or doubled.
                ends = {MIC: 0, SYSTEM: 0}
                async for chunk in capture.chunks():
                    self.assertEqual(chunk.index, ends[chunk.channel])
                    self.assertTrue(pattern_at(chunk))
                    ends[chunk.channel] = chunk.end
                    if min(ends.values()) >= 30 * 160:
                        break
            # Left: what is left comes in order, then the iterators end.
            async for chunk in capture.system:
                self.assertEqual(chunk.index, ends[SYSTEM])
                ends[SYSTEM] = chunk.end
            self.assertFalse(capture.active)
            self.assertIsNone(await capture.next_event())
        self.assertEqual(helper.returncode, 0)
        self.assertEqual(
            self.commands(),
            ["devices", "audiosources", "checkscreen",
             "start mic=missing app=org.example.player", "stop", "quit"],
        )

    def test_start_line_encodes_what_the_argument_parser_would_split_or_decode(self):
        cases = [
            ({}, "start"),
            ({"mic": "", "app": ""}, "start"),
            ({"mic": "Built In Mic"}, "start mic=Built%20In%20Mic"),
            ({"mic": "a=b%41", "app": "org.x+y"}, "start mic=a%3Db%2541 app=org.x+y"),
            ({"mic": "Mikrofon é\t\n"}, "start mic=Mikrofon%20%C3%A9%09%0A"),
            ({"app": "app=mic=x\x7f"}, "start app=app%3Dmic%3Dx%7F"),
        ]
        for arguments, line in cases:
            with self.subTest(arguments):
                self.assertEqual(start_command(**arguments), line)

    async def test_a_start_that_fails_raises_and_the_process_goes_on(self):
        async with self.fake("start-fatal") as helper:
            with self.assertRaises(FatalError) as caught:
                async with helper.capture():
                    self.fail("a failed start ran the block")
            self.assertEqual(caught.exception.detail, "start failed: no audio source available")
            self.assertEqual(caught.exception.errors, [
                "microphone: no input device available", "system audio: no display available",
            ])
            self.assertEqual(len(await helper.devices()), 2)
        self.assertEqual(helper.returncode, 0)

    async def test_misuse_raises_errors_of_the_family(self):
        async with self.fake("normal") as helper:
            for options in ({"policy": "newest"}, {"buffer_seconds": 0}):
                with self.subTest(options), self.assertRaises(UsageError):
                    helper.capture(**options)
            async with helper.capture():
                with self.assertRaises(AlreadyCapturing):
                    async with helper.capture():
                        self.fail("a second capture ran")
        self.assertEqual(self.commands(), ["start", "stop", "quit"])

    async def test_a_missing_helper_is_a_tavlo_error(self):
        plain = os.path.join(self.folder, "not-executable")
        with open(plain, "w") as file:
            file.write("#!/bin/sh\n")
        os.chmod(plain, stat.S_IRUSR | stat.S_IWUSR)
        cases = [
            ("no such file", os.path.join(self.folder, "nowhere", "TavloDodurod"), os.environ),
            ("not executable", plain, os.environ),
            ("not on PATH", None, {"PATH": self.folder}),
        ]
        for name, path, environment in cases:
            with self.subTest(name):
                saved = dict(os.environ)
                os.environ.clear()
                os.environ.update(environment)
                os.environ.pop("TAVLO_HELPER", None)
                try:
                    with self.assertRaises(HelperNotFound) as caught:
                        await Helper.start(path)
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
                self.assertIsInstance(caught.exception, TavloError)
                self.assertIsInstance(caught.exception, FileNotFoundError)

    async def test_faults_during_a_capture_raise_after_the_audio_before_them(self):
        cases = [
            ("internal", FatalError, "internal error: boom"),
            ("die", HelperDied, "something broke"),
            ("truncated", ProtocolError, "inside a frame"),
            ("bad-frame", ProtocolError, "channel 9"),
            ("bad-json", ProtocolError, "not an event"),
        ]
        for scenario, error, text in cases:
            with self.subTest(scenario):
                helper = await self.fake(scenario)
                try:
                    async with helper.capture() as capture:
                        chunks = []
                        with self.assertRaises(error) as caught:
                            async for chunk in capture.mic:
                                chunks.append(chunk)
                        self.assertIn(text, str(caught.exception))
                        self.assertEqual([c.index for c in chunks], [i * 160 for i in range(5)])
                        self.assertTrue(all(pattern_at(c) for c in chunks))
                        # The session is over for every later call too.
                        with self.assertRaises(error):
                            await helper.devices()
                finally:
                    await helper.close()
                self.assertIsNotNone(helper.returncode)
                self.assertFalse(alive(helper.pid))
                if scenario == "die":
                    self.assertEqual(caught.exception.returncode, 3)

    async def test_deadlines(self):
        began = time.monotonic()
        with self.assertRaises(HelperTimeout):
            await self.fake("no-ready", ready_timeout=0.5)
        self.assertLess(time.monotonic() - began, 5)

        # A command without an answer ends the session; the process is killed and reaped.
        helper = await self.fake("mute", timeout=0.5)
        with self.assertRaises(asyncio.TimeoutError):
            await helper.devices()
        with self.assertRaises(HelperTimeout):
            await helper.check_screen()
        self.assertLess(await helper.close(), 0)
        self.assertFalse(alive(helper.pid))

        # Neither answers stop nor ends on quit, nor on SIGTERM: it is killed and reaped.
        helper = await self.fake("stuck", timeout=0.5)
        capture = await helper.capture().__aenter__()
        with self.assertRaises(HelperTimeout):
            await capture.stop()
        self.assertLess(await helper.close(), 0)
        self.assertFalse(alive(helper.pid))

    async def test_leaving_a_hung_helper_takes_one_deadline_and_raises_nothing_more(self):
        # The default deadlines: the process answers every command within 6 s.
        async with self.fake("hang") as helper:
            left = None
            with self.assertRaises(HelperTimeout):
                async with helper.capture(frame_timeout=0.5) as capture:
                    try:
                        async for _ in capture.mic:
                            pass
                    finally:
                        left = time.monotonic()
                    self.fail("the channel ended")
            self.assertIsInstance(helper.failure, HelperTimeout)
        self.assertLess(time.monotonic() - left, 6.5)
        self.assertFalse(alive(helper.pid))
        self.assertEqual(self.commands(), ["start"])

    async def test_a_process_that_dies_on_the_last_stop_ends_close_without_waiting(self):
        helper = await self.fake("die-on-stop", timeout=30)
        await helper.capture().__aenter__()
        began = time.monotonic()
        self.assertEqual(await helper.close(), 4)
        self.assertLess(time.monotonic() - began, 15, "close waited out the stop's deadline")

    async def test_a_stopped_system_stream_ends_its_channel_only(self):
        async with self.fake("system-stops") as helper:
            async with helper.capture() as capture:
                system = [chunk async for chunk in capture.system]
                self.assertGreater(len(system), 0)
                self.assertEqual(capture.stream_stopped, {
                    SYSTEM: "system audio stream stopped: Connection terminated"
                })
                event = await capture.next_event(timeout=2)
                self.assertEqual(
                    event, StreamStopped("error", capture.stream_stopped[SYSTEM], {}, SYSTEM,
                                         "Connection terminated"))
                end = 0
                async for chunk in capture.mic:
                    self.assertEqual(chunk.index, end)
                    end = chunk.end
                    if end > system[-1].end + 20 * 160:
                        break

    async def test_an_ended_channel_left_unread_holds_nothing_up(self):
        async with self.fake("system-stops") as helper:
            async with helper.capture(buffer_seconds=0.01, frame_timeout=2) as capture:
                await until(lambda: SYSTEM in capture.stream_stopped, "the system stream to stop")
                end = 0
                async for chunk in capture.mic:
                    self.assertEqual(chunk.index, end)
                    end = chunk.end
                    if end >= SECOND:
                        break
                self.assertGreater(buffered(capture)[SYSTEM], 0)

    async def test_next_event_waits_quietly_while_audio_flows(self):
        async with self.fake("normal") as helper:
            async with helper.capture() as capture:
                reading = asyncio.ensure_future(self.read_until(capture, 0.5 * SECOND))
                self.assertIsNone(await capture.next_event(timeout=0.3))
                await reading
                self.assertTrue(capture.active)

    async def read_until(self, capture, samples):
        async for chunk in capture.chunks():
            if chunk.end >= samples:
                return

    async def test_policies_on_a_host_that_reads_slowly(self):
        # The fake writes as fast as the pipe takes: the host is far behind.
        limit = 800  # samples: buffer_seconds=0.05
        one_read = (1 << 16) // 2 + 160
        for policy in ("backpressure", "drop"):
            with self.subTest(policy):
                open(self.log, "w").close()
                async with self.fake("flood") as helper:
                    async with helper.capture(policy=policy, buffer_seconds=0.05) as capture:
                        events = []
                        if policy == "backpressure":
                            # Reading has stopped: the process is held, memory stays bounded.
                            await until(lambda: not capture._room.is_set(), "the reader to stop")
                        else:
                            await until(lambda: capture.dropped[MIC] > SECOND, "a drop")
                        self.assertLessEqual(max(buffered(capture).values()), limit + one_read)
                        ends = {MIC: 0, SYSTEM: 0}
                        gaps = []
                        async for chunk in capture.chunks():
                            self.assertLessEqual(max(buffered(capture).values()), limit + one_read)
                            self.assertTrue(pattern_at(chunk), "a chunk off its place")
                            if chunk.index != ends[chunk.channel]:
                                gaps.append(Dropped("dropped", "", {}, chunk.channel,
                                                    ends[chunk.channel],
                                                    chunk.index - ends[chunk.channel]))
                            ends[chunk.channel] = chunk.end
                            while (event := await capture.next_event(0)) is not None:
                                events.append(event)
                            if min(ends.values()) >= 3 * SECOND:
                                break
                        # A gap still open when reading stopped is reported once the run ends.
                    events += [event async for event in capture.events]
                dropped = [e for e in events if isinstance(e, Dropped)]
                if policy == "backpressure":
                    self.assertEqual((gaps, dropped), ([], []))
                    self.assertEqual(capture.dropped, {MIC: 0, SYSTEM: 0})
                else:
                    self.assertGreater(len(gaps), 0)
                    def spans(records):
                        return [(r.channel, r.index, r.samples) for r in records]

                    self.assertEqual(spans(gaps), spans(dropped[: len(gaps)]))
                    for channel in (MIC, SYSTEM):
                        self.assertEqual(
                            sum(e.samples for e in dropped if e.channel == channel),
                            capture.dropped[channel])
                self.assertEqual(helper.returncode, 0)
                self.assertEqual(self.commands()[-2:], ["stop", "quit"])

    async def test_a_restart_brings_the_capture_back_with_the_gap_filled(self):
        async with self.fake("restart") as helper:
            async with helper.capture(restart=True) as capture:
                ends = {MIC: 0, SYSTEM: 0}
                bases = {MIC: 0, SYSTEM: 0}
                restarted = None
                async for chunk in capture.chunks():
                    self.assertEqual(chunk.index, ends[chunk.channel])
                    ends[chunk.channel] = chunk.end
                    if restarted is None:
                        restarted = next(
                            (e for e in capture._events if isinstance(e, Restarted)), None)
                    if not any(chunk.samples):
                        bases[chunk.channel] = chunk.end  # silence: the new run begins after it
                    else:
                        self.assertTrue(pattern_at(chunk, bases[chunk.channel]))
                    if restarted and min(ends.values()) >= restarted.index + SECOND // 2:
                        break
                self.assertEqual(capture.restarts, 1)
                self.assertEqual(restarted.running, {MIC: True, SYSTEM: True})
                # The new run starts on the time line where its `capturing` arrived: after
                # the failed start's 2 s at least, and for both channels at the same sample.
                self.assertGreater(restarted.index, 2 * SECOND)
                self.assertEqual(bases[MIC], bases[SYSTEM])
                self.assertEqual(bases[MIC], restarted.index)
                self.assertGreater(restarted.silence[SYSTEM], restarted.silence[MIC])
        self.assertEqual(self.commands(), ["start", "stop", "start", "start", "stop", "quit"])

    async def test_a_restart_without_a_channel_is_tried_again_and_the_channel_waits(self):
        async with self.fake("partial-restart") as helper:
            async with helper.capture(restart=True) as capture:
                ends = {MIC: 0, SYSTEM: 0}
                restarted = []
                async for chunk in capture.chunks():
                    self.assertEqual(chunk.index, ends[chunk.channel])
                    ends[chunk.channel] = chunk.end
                    restarted += [e for e in capture._events
                                  if isinstance(e, Restarted) and e not in restarted]
                    if len(restarted) == 2 and min(ends.values()) >= restarted[1].index + SECOND // 2:
                        break
                self.assertEqual(capture.restarts, 2)
                self.assertEqual(restarted[0].running, {MIC: True, SYSTEM: False})
                self.assertEqual(restarted[1].running, {MIC: True, SYSTEM: True})
                # Tried again 2 s after the run without it; its gap up to there is silence.
                self.assertGreater(restarted[1].index - restarted[0].index, 2 * SECOND - SECOND // 10)
                self.assertGreater(restarted[1].silence[SYSTEM], 2 * SECOND)
        self.assertEqual(self.commands(),
                         ["start", "stop", "start", "stop", "start", "stop", "quit"])

    async def test_cancellation_stops_and_quits(self):
        # Cancelled in the block, and cancelled while the start waits for its answer.
        cases = (
            ("normal", lambda state: "capturing" in state),
            ("slow-start", lambda state: self.commands() == ["start"]),
        )
        for scenario, ready_to_cancel in cases:
            with self.subTest(scenario):
                open(self.log, "w").close()
                state = {}

                async def record():
                    async with self.fake(scenario) as helper:
                        state["pid"] = helper.pid
                        async with helper.capture() as capture:
                            state["capturing"] = True
                            async for _ in capture.mic:
                                pass

                task = asyncio.ensure_future(record())
                await until(lambda: os.path.exists(self.log) and ready_to_cancel(state),
                            "the moment to cancel")
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await asyncio.wait_for(task, 10)
                self.assertEqual(self.commands(), ["start", "stop", "quit"])
                self.assertFalse(alive(state["pid"]))


if __name__ == "__main__":
    unittest.main()
