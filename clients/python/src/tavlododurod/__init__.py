"""asyncio client for TavloDodurod: starts the process and speaks its wire protocol.

    async with Helper.start() as helper:
        async with helper.capture(mic="fake_mic_a") as capture:
            async for chunk in capture.chunks():  # chunk.channel, chunk.index, chunk.samples
                ...
"""

from ._client import (
    POLICIES,
    SAMPLE_RATE,
    AudioSource,
    Capture,
    Chunk,
    Device,
    Helper,
    Policy,
    percent_encode,
    start_command,
)
from ._errors import (
    AlreadyCapturing,
    FatalError,
    HelperDied,
    HelperNotFound,
    HelperTimeout,
    ProtocolError,
    TavloError,
    UsageError,
)
from ._events import (
    MIC,
    SYSTEM,
    AudioLost,
    Channel,
    Dropped,
    Event,
    Fallback,
    Restarted,
    StreamStopped,
    parse_event,
)
from .level import LevelMeter
from .wav import WavWriter

__all__ = [
    "MIC", "POLICIES", "SAMPLE_RATE", "SYSTEM",
    "AlreadyCapturing", "AudioLost", "AudioSource", "Capture", "Channel", "Chunk", "Device",
    "Dropped", "Event", "Fallback", "FatalError", "Helper", "HelperDied", "HelperNotFound",
    "HelperTimeout", "LevelMeter", "Policy", "ProtocolError", "Restarted", "StreamStopped",
    "TavloError", "UsageError", "WavWriter", "parse_event", "percent_encode", "start_command",
]
