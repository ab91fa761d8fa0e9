"""A 16 kHz mono 16-bit WAV file that is valid after every write."""

from __future__ import annotations

import array
import os
import struct
import sys
from types import TracebackType
from typing import BinaryIO, Optional, Type, Union

SAMPLE_RATE = 16000
_HEADER = 44
# RIFF sizes are 32 bits; the data stops there rather than wrapping round.
_MAX_DATA = 0xFFFFFFFF - (_HEADER - 8)


def _header(data_bytes: int) -> bytes:
    return struct.pack(
        "<4sI4s4sIHHIIHH4sI",
        b"RIFF", _HEADER - 8 + data_bytes, b"WAVE",
        b"fmt ", 16, 1, 1, SAMPLE_RATE, SAMPLE_RATE * 2, 2, 16,
        b"data", data_bytes,
    )


class WavWriter:
    """Writes samples to `path`, rewriting the header's two sizes after each write, so that
    whatever ends the program (Ctrl-C, a kill) between writes leaves a valid file."""

    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self.path = os.fspath(path)
        self._file: Optional[BinaryIO] = open(self.path, "wb")
        self._data = 0
        self._file.write(_header(0))
        self._file.flush()

    @property
    def samples(self) -> int:
        """Samples written so far."""
        return self._data // 2

    def write(self, samples: "array.array[int]") -> None:
        if self._file is None:
            raise ValueError("write to a closed WavWriter")
        pcm = samples
        if sys.byteorder == "big":
            pcm = array.array("h", samples)
            pcm.byteswap()
        data = pcm.tobytes()[: _MAX_DATA - self._data]
        if not data:
            return
        self._file.seek(_HEADER + self._data)
        self._file.write(data)
        self._data += len(data)
        self._file.seek(0)
        self._file.write(_header(self._data))
        self._file.flush()

    def write_silence(self, count: int) -> None:
        zeros = array.array("h", bytes(2 * min(count, SAMPLE_RATE)))
        while count > 0:
            part = zeros if count >= len(zeros) else zeros[:count]
            self.write(part)
            count -= len(part)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self) -> WavWriter:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        self.close()
