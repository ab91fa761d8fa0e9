"""The client against a scripted stand-in for TavloDodurod: the paths a real server can't produce."""

import asyncio
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "src"))

from tavlododurod import (  # noqa: E402
    MIC,
    SYSTEM,
    AudioSource,
    Device,
    FatalError,
    Helper,
    HelperDied,
    HelperTimeout,
    ProtocolError,
    start_command,
)

FAKE = os.path.join(HERE, "fake_helper.py")


def expected_chunk(channel, index):
    return bytes([channel, index % 256]) * 160


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class FakeHelperTests(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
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
            async with helper.capture(mic="missing", app="org.example.player") as capture:
                self.assertEqual(capture.detail, "capturing mic=true system=true")
                self.assertTrue(capture.mic_running and capture.system_running)
                self.assertEqual(
                    capture.start_errors, ["mic device missing unavailable — using system default"]
                )
                # Each channel in order, nothing lost or doubled across the demultiplexing.
                seen = {MIC: 0, SYSTEM: 0}
                async for channel, chunk in capture.frames():
                    self.assertEqual(chunk, expected_chunk(channel, seen[channel]))
                    seen[channel] += 1
                    if min(seen.values()) >= 30:
                        break
            # The run is over: what is left comes in order, then the iterators end.
            rest = [chunk async for chunk in capture.system]
            self.assertEqual(
                rest, [expected_chunk(SYSTEM, seen[SYSTEM] + i) for i in range(len(rest))]
            )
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
                        self.assertEqual(chunks, [expected_chunk(MIC, i) for i in range(5)])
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

        helper = await self.fake("mute", timeout=0.5)
        with self.assertRaises(asyncio.TimeoutError):
            await helper.devices()
        with self.assertRaises(HelperTimeout):
            await helper.check_screen()
        self.assertEqual(await helper.close(), 0)

        # Neither answers stop nor ends on quit, nor on SIGTERM: it is killed and reaped.
        helper = await self.fake("stuck", timeout=0.5)
        capture = await helper.capture().__aenter__()
        with self.assertRaises(HelperTimeout):
            await capture.stop()
        self.assertLess(await helper.close(), 0)
        self.assertFalse(alive(helper.pid))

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
                self.assertEqual(event["detail"], capture.stream_stopped[SYSTEM])
                mic = 0
                async for _ in capture.mic:
                    mic += 1
                    if mic > len(system) + 20:
                        break

    async def test_an_unread_channel_is_dropped_beyond_its_bound_and_never_blocks_stop(self):
        async with self.fake("flood") as helper:
            async with helper.capture(buffer_seconds=0.1) as capture:
                read = 0
                async for chunk in capture.mic:
                    read += len(chunk)
                    if read >= 32000 * 3:
                        break
            self.assertGreater(capture.dropped[SYSTEM], 0)
        self.assertEqual(helper.returncode, 0)
        self.assertEqual(self.commands()[-2:], ["stop", "quit"])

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
                while not ready_to_cancel(state):
                    await asyncio.sleep(0.01)
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await asyncio.wait_for(task, 10)
                self.assertEqual(self.commands(), ["start", "stop", "quit"])
                self.assertFalse(alive(state["pid"]))

if __name__ == "__main__":
    unittest.main()
