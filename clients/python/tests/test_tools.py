"""The WAV writer, the level meter, and the README's example stopped by Ctrl-C."""

import array
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
sys.path.insert(0, SRC)

from tavlododurod import LevelMeter, WavWriter  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "record.py")
FAKE = os.path.join(HERE, "fake_helper.py")


def read_wav(path):
    with wave.open(path, "rb") as file:
        params = (file.getnchannels(), file.getsampwidth(), file.getframerate())
        samples = array.array("h")
        samples.frombytes(file.readframes(file.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    return params, samples


class WavWriterTests(unittest.TestCase):
    def test_the_file_is_whole_after_every_write(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "out.wav")
            writer = WavWriter(path)
            self.addCleanup(writer.close)
            written = array.array("h")
            steps = [array.array("h", [0, 1, -1, 32767, -32768]), array.array("h"),
                     array.array("h", range(-3000, 3000, 7))]
            for step in steps:
                writer.write(step)
                written.extend(step)
                # Read while it is still open, as after a kill.
                self.assertEqual(read_wav(path), ((1, 2, 16000), written))
                self.assertEqual(os.path.getsize(path), 44 + 2 * len(written))
            writer.write_silence(16000 * 2 + 5)
            writer.close()
            self.assertEqual(read_wav(path)[1], written + array.array("h", bytes(2 * 32005)))
            self.assertEqual(writer.samples, len(written) + 32005)


class LevelMeterTests(unittest.TestCase):
    def test_levels_of_known_signals(self):
        sine = [round(16384 * math.sin(2 * math.pi * 440 * n / 16000)) for n in range(16000)]
        cases = [
            ("nothing", [], (-96.0, -96.0)),
            ("silence", [0] * 160, (-96.0, -96.0)),
            ("full-scale square", [32767, -32768] * 80, (0.0, 0.0)),
            ("half-scale sine", sine, (-9.03, -6.02)),
        ]
        for name, samples, (rms, peak) in cases:
            with self.subTest(name):
                meter = LevelMeter()
                meter.add(array.array("h", samples[: len(samples) // 2]))
                meter.add(array.array("h", samples[len(samples) // 2 :]))
                got = meter.take()
                self.assertAlmostEqual(got[0], rms, places=1)
                self.assertAlmostEqual(got[1], peak, places=1)
                self.assertEqual(meter.take(), (-96.0, -96.0), "take starts a new window")

    def test_bar(self):
        for db, bar in ((-96.0, "...."), (-60.0, "...."), (-30.0, "##.."), (0.0, "####"), (3.0, "####")):
            with self.subTest(db):
                self.assertEqual(LevelMeter.bar(db, 4), bar)


class ExampleTests(unittest.TestCase):
    def test_ctrl_c_leaves_valid_files_and_a_helper_told_to_stop(self):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "commands")
            env = dict(os.environ, TAVLO_HELPER=FAKE, FAKE_SCENARIO="normal", FAKE_LOG=log,
                       PYTHONPATH=SRC)
            example = subprocess.Popen(
                [sys.executable, EXAMPLE, "--folder", folder], env=env,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            )
            try:
                mic = os.path.join(folder, "mic.wav")
                deadline = time.monotonic() + 10
                while not (os.path.exists(mic) and os.path.getsize(mic) > 44 + 16000):
                    self.assertIsNone(example.poll(), "the example ended by itself")
                    self.assertLess(time.monotonic(), deadline, "no audio in mic.wav")
                    time.sleep(0.05)
                example.send_signal(signal.SIGINT)
                # Leaving waits at most for stop and quit, each within its deadline.
                out, err = example.communicate(timeout=30)
            finally:
                if example.poll() is None:
                    example.kill()
                    example.communicate()
            self.assertEqual(example.returncode, 130, err)
            self.assertNotIn("Traceback", err)
            self.assertIn(" s  mic ", out)
            for name in ("mic.wav", "system.wav"):
                params, samples = read_wav(os.path.join(folder, name))
                self.assertEqual(params, (1, 2, 16000))
                self.assertGreater(len(samples), 0)
                self.assertEqual(list(samples), [n % 32768 for n in range(len(samples))])
            with open(log, encoding="utf-8") as file:
                self.assertEqual(file.read().splitlines(), ["start", "stop", "quit"])


if __name__ == "__main__":
    unittest.main()
