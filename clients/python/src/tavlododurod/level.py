"""A level meter for 16-bit samples: RMS and peak in dBFS over a window."""

from __future__ import annotations

import array
import math
from typing import Tuple

FLOOR_DB = -96.0


def _db(value: float) -> float:
    return max(FLOOR_DB, 20 * math.log10(value)) if value > 0 else FLOOR_DB


class LevelMeter:
    """Collects samples until `take()`, which gives the window's (rms, peak) in dBFS and starts
    a new window. Full scale is 32768, so a full-scale square wave reads 0 dB."""

    def __init__(self) -> None:
        self._squares = 0
        self._count = 0
        self._peak = 0

    def add(self, samples: "array.array[int]") -> None:
        if not samples:
            return
        self._squares += sum(s * s for s in samples)
        self._count += len(samples)
        self._peak = max(self._peak, max(samples), -min(samples))

    def take(self) -> Tuple[float, float]:
        rms = math.sqrt(self._squares / self._count) if self._count else 0.0
        level = (_db(rms / 32768), _db(self._peak / 32768))
        self._squares = self._count = self._peak = 0
        return level

    @staticmethod
    def bar(db: float, width: int = 30) -> str:
        """`db` as a bar of `width` characters, from -60 dB (empty) to 0 dB (full)."""
        filled = round(width * min(1.0, max(0.0, (db + 60) / 60)))
        return "#" * filled + "." * (width - filled)
